// The studio reports: the library index and, beside it, the difference
// profiles of saved pages. Each handler reads the archive under the read
// lock and never changes it.
#include <shared_mutex>

#include "app/routes.h"
#include "app/server.h"
#include "app/http_json.h"
#include "reports/diff_profile.h"

namespace tov {

void studioRoutes(Server& server, Router& router) {
  (void)server;
  (void)router;
  // GET /api/library/index is registered here.
  router.get("/api/review/differences",
             [&server](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader*) {
               std::string category = req.get_param_value("category");
               int limit = profileLimit(req.get_param_value("limit"));
               Result<DiffReport> report = [&] {
                 std::shared_lock lock(server.mu);
                 return allDiffProfiles(server.arc.get(), limit, category);
               }();
               if (!report.ok()) return errResponse(res, 400, report.error());
               JsonWriter w;
               toJson(w, *report);
               jsonResponse(res, 200, std::move(w));
             });
}

}  // namespace tov
