// The single-page branch audit routes (/api/branch-audit/*): the pages worth
// auditing, start and stop.
#include <shared_mutex>

#include "app/http_json.h"
#include "app/json_body.h"
#include "app/routes.h"
#include "app/server.h"
#include "runs/branch_audit_run.h"

namespace tov {

// Registers handlers that list the pages worth auditing and start or stop an audit. They capture
// the server by reference, so it must outlive them. A body that cannot be read answers 400, while
// a refusal by startBranchAudit answers 409.
void registerBranchAuditRoutes(Server& server, Router& router) {
  router.get("/api/branch-audit/candidates",
             [&server](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
               JsonWriter w;
               {
                 // Held while the candidates are computed and written, since they come from a
                 // plain pointer to the archive; the response is built after the lock is gone.
                 std::shared_lock lock(server.mu);
                 std::vector<BranchCandidate> items = branchCandidates(server.arc.get());
                 w.beginObject().field("count", static_cast<int64_t>(items.size())).key("items").beginArray();
                 for (const BranchCandidate& c : items) toJson(w, c);
                 w.endArray();
               }
               w.field("source", "保存済み本文レコードの結果番号。実際の可視ボタン数は監査実行時に再確認します").endObject();
               jsonResponse(res, 200, std::move(w));
             });

  router.post("/api/branch-audit/start", [&server](const httplib::Request&, httplib::Response& res,
                                                   const httplib::ContentReader* body) {
    std::string url;
    Error e = readJsonBody(body, [&](std::string_view key, json::od::value& v) -> Error {
      if (key == "url") return json::decode(v, &url);
      // Other members only have to be valid JSON. A body without a url passes too and leaves the
      // empty string for startBranchAudit to judge.
      return json::validate(v);
    });
    if (e) return errResponse(res, 400, e);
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
