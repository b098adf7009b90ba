// The source registry routes: the source page listing, registration of
// character and source pages, the material entry points, and the source
// scan's start, stop and status.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "app/http_json.h"
#include "app/json_body.h"
#include "app/routes.h"
#include "app/server.h"
#include "runs/source_registry.h"
#include "runs/source_scan.h"

namespace tov {
namespace {

// Turns requests about source pages into calls on the source registry and the source scan, and
// their results into JSON answers. registerSourceRoutes binds the paths to the handlers, which
// decode their input, check whether the server is busy and pass the work on. Registrations check
// under a brief shared lock and then call the registry without it, so a late clash comes back as
// an error from the registry. The material handlers instead hold the exclusive lock from the check
// to the answer.
std::string param(const httplib::Request& req, const char* name) {
  // An absent parameter and an empty one look the same to the callers.
  return req.has_param(name) ? req.get_param_value(name) : "";
}

// Decodes a body whose members are all texts into `fields` (name → target).
Error readTextBody(const httplib::ContentReader* body,
                   std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  // A member missing from the body leaves its target as the caller set it. An unknown member is
  // not refused for its name, but its value still has to be valid JSON.
  return readJsonBody(body, [&](std::string_view key, json::od::value& v) -> Error {
    for (const auto& [name, target] : fields) {
      if (key == name) return json::decode(v, target);
    }
    return json::validate(v);
  });
}

// The body length the request declares; 0 when it declares none.
size_t declaredLength(const httplib::Request& req) {
  const std::string length = req.get_header_value("Content-Length");
  size_t n = 0;
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
  // The whole header must be a number that fits: "42" gives 42, while "42x", an overflowing value
  // and a missing header give 0.
  return ec == std::errc() && end == length.data() + length.size() ? n : 0;
}

void handleSourcePages(Server& s, const httplib::Request& req, httplib::Response& res) {
  JsonWriter w;
  toJson(w, sourcePages(s, param(req, "q"), param(req, "kind"), 500));
  jsonResponse(res, 200, std::move(w));
}

// Refuses a registration while the studio is closing or a task runs.
bool refusedBusy(Server& s, httplib::Response& res) {
  // The lock ends on return, so a task may still start before the registry is called;
  // answerRegistration covers that gap.
  std::shared_lock lock(s.mu);
  // On true the answer is already written, and the caller must return without touching it.
  if (!busyLocked(s)) return false;
  errResponse(res, 409, "別の処理が実行中です");
  return true;
}

// A registration's answer: 409 when a task started meanwhile, 400 for another error.
template <class T>
void answerRegistration(httplib::Response& res, const Result<T>& r) {
  if (!r.ok() && is(r.error(), kRegistryBusy)) return errResponse(res, 409, r.error());
  answerResult(res, r);
}

void handleRegisterCharacter(Server& s, httplib::Response& res, const httplib::ContentReader* body) {
  std::string url, name;
  // Decoding comes before the busy check, so a malformed body gets 400 even during a task, and the
  // check is not left to go stale while the body arrives.
  if (Error e = readTextBody(body, {{"url", &url}, {"name", &name}})) return errResponse(res, 400, e);
  if (refusedBusy(s, res)) return;
  answerRegistration(res, registerCharacterBesideReaders(s, url, name));
}

void handleRegisterSource(Server& s, httplib::Response& res, const httplib::ContentReader* body) {
  std::string url, title, kind;
  if (Error e = readTextBody(body, {{"url", &url}, {"title", &title}, {"kind", &kind}})) {
    return errResponse(res, 400, e);
  }
  if (refusedBusy(s, res)) return;
  // Members left out of the body arrive here as empty texts, and it is up to the registry to
  // refuse them.
  answerRegistration(res, registerSourceBesideReaders(s, url, title, kind));
}

void handleSeedMaterials(Server& s, const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader* body) {
  // Held until the answer is written, so the busy check still holds while the entries are added.
  std::unique_lock lock(s.mu);
  if (busyLocked(s)) return errResponse(res, 409, "走査・収集・終了中は資料一覧を登録できません");
  std::string kind;
  // The body is optional. Reading an empty one would fail, so without a declared length the kind
  // simply stays empty, the same as for "{}".
  if (declaredLength(req) > 0) {
    if (Error e = readTextBody(body, {{"kind", &kind}})) return errResponse(res, 400, e);
  }
  auto seeded = seedMaterialIndexes(s, {kind});
  // The failure goes to the diagnostic log as well as into the answer.
  if (!seeded.ok()) s.diagLog("error", "資料一覧の自動登録失敗: " + seeded.error().message());
  answerResult(res, seeded);
}

void handleRecheckMaterials(Server& s, httplib::Response& res) {
  std::unique_lock lock(s.mu);
  if (busyLocked(s)) return errResponse(res, 409, "処理中は一覧入口を再点検できません");
  answerResult(res, recheckMaterialIndexes(s));
}

void handleScanSource(Server& s, httplib::Response& res, const httplib::ContentReader* body) {
  int limit = 0;
  int64_t interval = 0;
  std::string url, kind;
  // Members left out keep the zero or empty defaults above. A wrong type, such as "1" as a text
  // for limit, fails the decoding and gets 400.
  Error e = readJsonBody(body, [&](std::string_view key, json::od::value& v) -> Error {
    if (key == "limit") return json::decode(v, &limit);
    if (key == "interval") return json::decode(v, &interval);
    if (key == "url") return json::decode(v, &url);
    if (key == "kind") return json::decode(v, &kind);
    return json::validate(v);
  });
  if (e) return errResponse(res, 400, e);
  // Seconds beyond any real wait are kept within what a time point can add.
  interval = std::clamp<int64_t>(interval, INT32_MIN, INT32_MAX);
  // An interval of 1000000000000 seconds arrives as 2147483647, about 68 years, which still fits a
  // 64-bit count of nanoseconds. A start that fails is answered with 409, whatever the reason.
  if (Error se = startSourceScan(s, limit, std::chrono::seconds(interval), url, {kind})) {
    return errResponse(res, 409, se);
  }
  // Sent without waiting for the scan to finish; its progress is read from /api/source-status.
  answerTrue(res, "started");
}

void handleSourceStatus(Server& s, httplib::Response& res) {
  JsonWriter w;
  toJson(w, sourceStatus(s));
  jsonResponse(res, 200, std::move(w));
}

}  // namespace

void registerSourceRoutes(Server& server, Router& router) {
  // The handlers keep this bare pointer, so the server must outlive the router that holds them.
  Server* s = &server;
  router.get("/api/source-pages", [s](auto& req, auto& res, auto*) { handleSourcePages(*s, req, res); });
  router.get("/api/source-status", [s](auto&, auto& res, auto*) { handleSourceStatus(*s, res); });
  router.post("/api/register-character",
              [s](auto&, auto& res, auto* body) { handleRegisterCharacter(*s, res, body); });
  router.post("/api/register-source", [s](auto&, auto& res, auto* body) { handleRegisterSource(*s, res, body); });
  router.post("/api/recheck-materials", [s](auto&, auto& res, auto*) { handleRecheckMaterials(*s, res); });
  router.post("/api/seed-materials",
              [s](auto& req, auto& res, auto* body) { handleSeedMaterials(*s, req, res, body); });
  router.post("/api/scan-source", [s](auto&, auto& res, auto* body) { handleScanSource(*s, res, body); });
  // Gives the same answer when no scan is running, so a client may stop without asking first.
  router.post("/api/stop-source", [s](auto&, auto& res, auto*) {
    stopSourceScan(*s);
    answerTrue(res, "stopping");
  });
}

}  // namespace tov
