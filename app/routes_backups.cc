// The verified backups: the list of verified-backups/, the fixity re-check
// of one or all of them, and the restore, which imports a backup whose bytes
// still match its note through the same import as an upload.
#include <mutex>
#include <shared_mutex>

#include "app/http_json.h"
#include "app/json_body.h"
#include "app/routes.h"
#include "app/server.h"
#include "backup/backup.h"
#include "backup/backup_list.h"
#include "core/files.h"
#include "core/hash.h"

namespace tov {
namespace {

// The member "name" of a command body; empty when absent.
Error readName(const httplib::ContentReader* body, std::string* name) {
  return readJsonBody(body, [&](std::string_view key, json::od::value& v) -> Error {
    if (key == "name") return json::decode(v, name);
    return json::validate(v);
  });
}

void handleList(Server& s, httplib::Response& res) {
  JsonWriter w;
  w.beginObject().key("backups").beginArray();
  for (const BackupInfo& b : listBackups(s.folder)) toJson(w, b);
  w.endArray().field("folder", joinPath(s.folder, kBackupFolder)).endObject();
  jsonResponse(res, 200, std::move(w));
}

// One backup by name, or every backup when the body names none. Files are
// only read, so no lock is held.
void handleFixity(Server& s, const httplib::ContentReader* body, httplib::Response& res) {
  std::string name;
  if (Error e = readName(body, &name)) return errResponse(res, 400, e);
  std::vector<std::string> names;
  if (!name.empty()) {
    names.push_back(name);
  } else {
    for (const BackupInfo& b : listBackups(s.folder)) names.push_back(b.name);
  }
  int damaged = 0;
  JsonWriter w;
  w.beginObject().field("checked", static_cast<int64_t>(names.size())).key("results").beginArray();
  for (const std::string& n : names) {
    FixityResult r = checkBackupFixity(s.folder, n);
    damaged += r.state == "damaged" || r.state == "missing";
    toJson(w, r);
  }
  w.endArray().field("unsound", damaged).endObject();
  s.diagLog("full-backup-local", "バックアップ再検査：" + std::to_string(names.size()) + "件中 " +
                                     std::to_string(damaged) + "件に問題");
  jsonResponse(res, 200, std::move(w));
}

// The backup `name`, proven against its note, copied to a temporary file
// for the import, with its SHA-256. The import reads the file, so the bytes
// in memory go before it starts.
Result<std::pair<TempFile, std::string>> spoolProvenBackup(const std::string& folder, const std::string& name) {
  TOV_ASSIGN_OR_RETURN(std::shared_ptr<const Bytes> bytes, readBackupForRestore(folder, name));
  TOV_ASSIGN_OR_RETURN(TempFile file, TempFile::create(folder));
  TOV_RETURN_IF_ERROR(file.write(bytes->view()));
  return std::make_pair(std::move(file), sha256Hex(bytes->view()));
}

void handleRestore(Server& s, const httplib::ContentReader* body, httplib::Response& res) {
  std::string name;
  if (Error e = readName(body, &name)) return errResponse(res, 400, e);
  if (name.empty()) return errResponse(res, 400, "復元するバックアップを指定してください");
  // Read and proven against its note before the lock is taken; the bytes
  // imported are the bytes proven.
  constexpr const char* kBusy = "収集・資料走査・終了中は取り込めません";
  {
    std::shared_lock lock(s.mu);
    if (busyLocked(s)) return errResponse(res, 409, kBusy);
  }
  auto spooled = spoolProvenBackup(s.folder, name);
  if (!spooled.ok()) return errResponse(res, isNotFound(spooled.error()) ? 404 : 400, spooled.error());
  auto summary = s.importUpload(name, std::move(spooled->first), std::move(spooled->second));
  if (!summary.ok()) {
    if (is(summary.error(), kArchiveBusy)) return errResponse(res, 409, kBusy);
    return errResponse(res, 400, summary.error());
  }
  s.diagLog("import", "バックアップから復元：" + name);
  JsonWriter w;
  toJson(w, *summary);
  jsonResponse(res, 200, std::move(w));
}

}  // namespace

void registerBackupListRoutes(Server& server, Router& router) {
  Server* s = &server;
  router.get("/api/backups", [s](auto&, auto& res, auto*) { handleList(*s, res); });
  router.post("/api/backups/fixity", [s](auto&, auto& res, auto* body) { handleFixity(*s, body, res); });
  router.post("/api/backups/restore", [s](auto&, auto& res, auto* body) { handleRestore(*s, body, res); });
}

}  // namespace tov
