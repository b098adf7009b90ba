// The snapshots: the list of what earlier imports left in the data folder
// and the switch back to one of them. A switch loads the snapshot with its
// overlay and logs the way start-up loads the active one, and replaces the
// archive only when that load and the snapshot's own checks passed; nothing
// is removed, so the previous snapshot can be chosen again.
#include <mutex>
#include <shared_mutex>

#include "app/http_json.h"
#include "app/json_body.h"
#include "app/routes.h"
#include "app/server.h"
#include "archive/snapshots.h"

namespace tov {
namespace {

constexpr std::string_view kBusy = "収集・資料走査・終了中はスナップショットを切り替えられません";

void handleList(Server& s, httplib::Response& res) {
  std::string active;
  {
    std::shared_lock lock(s.mu);
    active = s.active;
  }
  JsonWriter w;
  w.beginObject().field("active", active).key("snapshots").beginArray();
  for (const SnapshotInfo& info : listSnapshots(s.folder, active)) toJson(w, info);
  w.endArray().endObject();
  jsonResponse(res, 200, std::move(w));
}

void handleSwitch(Server& s, const httplib::ContentReader* body, httplib::Response& res) {
  std::string name;
  Error e = readJsonBody(body, [&](std::string_view key, json::od::value& v) -> Error {
    if (key == "name") return json::decode(v, &name);
    return json::validate(v);
  });
  if (e) return errResponse(res, 400, e);
  if (name.empty()) return errResponse(res, 400, "切り替えるスナップショットを指定してください");
  std::string before;
  {
    std::shared_lock lock(s.mu);
    if (busyLocked(s)) return errResponse(res, 409, kBusy);
    before = s.active;
  }
  if (name == before) return errResponse(res, 400, "このスナップショットは既に使用中です");
  // The load reads the whole snapshot and its logs: no lock is held
  // meanwhile, and the state is checked again before anything changes.
  auto loaded = loadSnapshotChecked(s.folder, name);
  if (!loaded.ok()) return errResponse(res, isNotFound(loaded.error()) ? 404 : 400, loaded.error());
  std::shared_ptr<Archive> arc = loaded->arc;
  std::shared_ptr<Archive> previous;  // freed after the lock is released
  {
    std::unique_lock lock(s.mu);
    if (busyLocked(s)) return errResponse(res, 409, kBusy);
    if (s.active != before) {
      return errResponse(res, 409, "切り替えの間に別の取り込みか切り替えが終わりました。一覧を確かめてからやり直してください");
    }
    if (Error written = writeActiveCatalog(s.folder, name)) return errResponse(res, 500, written);
    previous = swapArchiveLocked(s, arc, name);
  }
  s.diagLog("import", "スナップショット切り替え：" + name);
  ImportSummary summary;
  summary.queue = arc->Entries.size();
  summary.completed = arc->Completed.size();
  summary.records = arc->Records.size();
  summary.sha256 = arc->SourceSHA;
  summary.snapshot = name;
  JsonWriter w;
  toJson(w, summary);
  jsonResponse(res, 200, std::move(w));
}

}  // namespace

void registerSnapshotRoutes(Server& server, Router& router) {
  Server* s = &server;
  router.get("/api/snapshots", [s](auto&, auto& res, auto*) { handleList(*s, res); });
  router.post("/api/snapshots/switch", [s](auto&, auto& res, auto* body) { handleSwitch(*s, body, res); });
}

}  // namespace tov
