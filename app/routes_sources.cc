// The source registry routes: the source page listing, registration of
// character and source pages, the material entry points, and the source
// scan's start, stop and status.
#include <charconv>
#include <mutex>
#include <shared_mutex>

#include "app/http_json.h"
#include "app/json_body.h"
#include "app/routes.h"
#include "app/server.h"
#include "runs/source_registry.h"

namespace tov {
namespace {

std::string param(const httplib::Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : "";
}

// Decodes a body whose members are all texts into `fields` (name → target).
Error readTextBody(const httplib::ContentReader* body,
                   std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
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
  return ec == std::errc() && end == length.data() + length.size() ? n : 0;
}

template <class T>
void answer(httplib::Response& res, const Result<T>& result) {
  if (!result.ok()) return errResponse(res, 400, result.error());
  JsonWriter w;
  toJson(w, *result);
  jsonResponse(res, 200, std::move(w));
}

void handleSourcePages(Server& s, const httplib::Request& req, httplib::Response& res) {
  JsonWriter w;
  toJson(w, sourcePages(s, param(req, "q"), param(req, "kind"), 500));
  jsonResponse(res, 200, std::move(w));
}

void handleRegisterCharacter(Server& s, httplib::Response& res, const httplib::ContentReader* body) {
  std::string url, name;
  if (Error e = readTextBody(body, {{"url", &url}, {"name", &name}})) return errResponse(res, 400, e);
  std::unique_lock lock(s.mu);
  if (anyTaskActiveLocked(s)) return errResponse(res, 409, "別の処理が実行中です");
  answer(res, registerCharacter(s, url, name));
}

void handleRegisterSource(Server& s, httplib::Response& res, const httplib::ContentReader* body) {
  std::string url, title, kind;
  if (Error e = readTextBody(body, {{"url", &url}, {"title", &title}, {"kind", &kind}})) {
    return errResponse(res, 400, e);
  }
  std::unique_lock lock(s.mu);
  if (anyTaskActiveLocked(s)) return errResponse(res, 409, "別の処理が実行中です");
  answer(res, registerSource(s, url, title, kind));
}

void handleSeedMaterials(Server& s, const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader* body) {
  std::unique_lock lock(s.mu);
  if (anyTaskActiveLocked(s)) return errResponse(res, 409, "走査・収集・終了中は資料一覧を登録できません");
  std::string kind;
  if (declaredLength(req) > 0) {
    if (Error e = readTextBody(body, {{"kind", &kind}})) return errResponse(res, 400, e);
  }
  auto seeded = seedMaterialIndexes(s, {kind});
  if (!seeded.ok()) s.diagLog("error", "資料一覧の自動登録失敗: " + seeded.error().message());
  answer(res, seeded);
}

void handleRecheckMaterials(Server& s, httplib::Response& res) {
  std::unique_lock lock(s.mu);
  if (anyTaskActiveLocked(s)) return errResponse(res, 409, "処理中は一覧入口を再点検できません");
  answer(res, recheckMaterialIndexes(s));
}

}  // namespace

void registerSourceRoutes(Server& server, Router& router) {
  Server* s = &server;
  router.get("/api/source-pages", [s](auto& req, auto& res, auto*) { handleSourcePages(*s, req, res); });
  router.postStream("/api/register-character",
                    [s](auto&, auto& res, auto* body) { handleRegisterCharacter(*s, res, body); });
  router.postStream("/api/register-source", [s](auto&, auto& res, auto* body) { handleRegisterSource(*s, res, body); });
  router.postStream("/api/recheck-materials", [s](auto&, auto& res, auto*) { handleRecheckMaterials(*s, res); });
  router.postStream("/api/seed-materials",
                    [s](auto& req, auto& res, auto* body) { handleSeedMaterials(*s, req, res, body); });
}

}  // namespace tov
