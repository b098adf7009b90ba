// The collection run routes: its categories, start and stop
// (/api/collection-categories, /api/start, /api/stop).
#include <optional>

#include "app/http_json.h"
#include "app/json_body.h"
#include "app/routes.h"
#include "app/server.h"
#include "runs/collection_run.h"

namespace tov {

// Registers handlers that list the collection categories and start or stop a run. Start decodes
// the body, checks the ranges and only then asks the server for a run, so bad input answers 400
// and a refused run 409.
void registerCollectionRoutes(Server& server, Router& router) {
  router.get("/api/collection-categories",
             [&server](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
               JsonWriter w;
               collectionCategories(server, w);
               jsonResponse(res, 200, std::move(w));
             });

  router.post("/api/start", [&server](const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader* body) {
    // Zero lies outside both ranges, so a missing member is refused by the range check:
    // {"limit":3} leaves interval at 0 and answers 400.
    int limit = 0, interval = 0;
    std::string kind;
    // Stays empty when the member is absent, which counts as true below; only an explicit false
    // turns the branches off.
    std::optional<bool> autoBranches;
    Error e = readJsonBody(body, [&](std::string_view key, json::od::value& v) -> Error {
      if (key == "limit") return json::decode(v, &limit);
      if (key == "interval") return json::decode(v, &interval);
      if (key == "kind") return json::decode(v, &kind);
      if (key == "autoBranches") {
        bool b = true;
        TOV_RETURN_IF_ERROR(json::decode(v, &b));  // null leaves it true
        autoBranches = b;
        return Error();
      }
      return json::validate(v);
    });
    if (e) return errResponse(res, 400, e);
    // Both ends are allowed: 1 and 300 pass, as do 10 and 3600 seconds.
    if (limit < 1 || limit > 300 || interval < 10 || interval > 3600) {
      return errResponse(res, 400, "1～300件、間隔10～3600秒の範囲で設定してください");
    }
    if (Error se = startRunForCategoryWithBranchesManaged(server, limit, std::chrono::seconds(interval), kind,
                                                          autoBranches.value_or(true), false)) {
      return errResponse(res, 409, se);
    }
    answerTrue(res, "started");
  });

  router.post("/api/stop", [&server](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
    stopRun(server);
    answerTrue(res, "stopping");
  });
}

}  // namespace tov
