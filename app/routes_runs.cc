// The collection run and single-page branch audit routes.
#include <optional>

#include "app/http_json.h"
#include "app/json_body.h"
#include "app/routes.h"
#include "app/server.h"
#include "runs/branch_audit_run.h"
#include "runs/collection_run.h"

namespace tov {
namespace {

}  // namespace

// The handlers hold a reference to server, which must outlive them. The start routes answer once
// the work is accepted, not when it is done, and the stop routes answer "stopping" without waiting
// here.
void registerRunRoutes(Server& server, Router& router) {
  router.get("/api/collection-categories",
             [&server](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
               JsonWriter w;
               // No lock is taken here, since the function receives the whole server. Before
               // adding one, check that it does not lock server.mu itself.
               collectionCategories(server, w);
               jsonResponse(res, 200, std::move(w));
             });

  router.postStream("/api/start", [&server](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader* body) {
    int limit = 0, interval = 0;
    std::string kind;
    // Optional, to keep "not given" apart from false: without the key the run gets true through
    // value_or below.
    std::optional<bool> autoBranches;
    Error e = readJsonBody(body, [&](std::string_view key, json::od::value& v) -> Error {
      if (key == "limit") return json::decode(v, &limit);
      if (key == "interval") return json::decode(v, &interval);
      if (key == "kind") return json::decode(v, &kind);
      if (key == "autoBranches") {
        // Decoding goes through a local that starts as true, so null, true and a missing key all
        // mean true, and false alone turns the branches off.
        bool b = true;
        TOV_RETURN_IF_ERROR(json::decode(v, &b));  // null leaves it true
        autoBranches = b;
        return Error();
      }
      return json::validate(v);
    });
    if (e) return errResponse(res, 400, e);
    // Checked before the run is asked, so a bad range is a 400 and a refused start a 409. Missing
    // numbers are still 0 and fail here: a body without interval is refused even if its limit is
    // fine.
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

  router.get("/api/branch-audit/candidates",
             [&server](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
               JsonWriter w;
               {
                 std::shared_lock lock(server.mu);
                 // The candidates are also serialized inside the block, so the lock covers any
                 // archive data they may refer to.
                 std::vector<BranchCandidate> items = branchCandidates(server.arc.get());
                 w.beginObject().field("count", static_cast<int64_t>(items.size())).key("items").beginArray();
                 for (const BranchCandidate& c : items) toJson(w, c);
                 w.endArray();
               }
               // The object opened in the locked block is closed out here: the fixed text needs no
               // lock. Keep this after endArray, or the field would land inside the list.
               w.field("source", "保存済み本文レコードの結果番号。実際の可視ボタン数は監査実行時に再確認します").endObject();
               jsonResponse(res, 200, std::move(w));
             });

  router.postStream("/api/branch-audit/start", [&server](const httplib::Request& req, httplib::Response& res,
                                                         const httplib::ContentReader* body) {
    std::string url;
    Error e = readJsonBody(body, [&](std::string_view key, json::od::value& v) -> Error {
      if (key == "url") return json::decode(v, &url);
      return json::validate(v);
    });
    if (e) return errResponse(res, 400, e);
    // A missing url stays empty and goes on to startBranchAudit, whose errors are answered with
    // 409; 400 is kept for a body that cannot be read.
    if (Error se = startBranchAudit(server, url)) return errResponse(res, 409, se);
    answerTrue(res, "started");
  });

  router.post("/api/branch-audit/stop",
              [&server](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
                stopBranchAudit(server);
                answerTrue(res, "stopping");
              });
}

}  // namespace tov
