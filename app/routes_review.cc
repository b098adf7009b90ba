// The review routes (/api/review/*): the review plan, the difference
// profiles of saved pages, the pairs worth comparing and the comparison of
// one page branch. Each reads the archive under the read lock and never
// changes it.
#include <shared_mutex>

#include "app/http_json.h"
#include "app/routes.h"
#include "app/server.h"
#include "reports/compare.h"
#include "reports/diff_profile.h"
#include "reports/review_plan.h"

namespace tov {

// The handlers hold a reference to server, which must outlive them. Parameters are read before the
// lock is taken and the answer is written after it is released, so the lock covers the report
// alone.
void registerReviewRoutes(Server& server, Router& router) {
  router.get("/api/review/plan",
             [&server](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader*) {
               std::string mode = req.get_param_value("mode");
               // The raw text goes to planLimit, which leaves the handling of absent or odd values
               // to the report's own rule rather than to this route.
               int limit = planLimit(req.get_param_value("limit"));
               Result<ReviewPlan> plan = [&] {
                 std::shared_lock lock(server.mu);
                 // An unknown mode is an error in the Result and is answered with 400. The match
                 // is exact: "Branch" is refused although "branch" is a mode.
                 return reviewPlan(server.arc.get(), mode, limit);
               }();
               answerResult(res, plan);
             });

  router.get("/api/review/differences",
             [&server](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader*) {
               std::string category = req.get_param_value("category");
               int limit = profileLimit(req.get_param_value("limit"));
               Result<DiffReport> report = [&] {
                 std::shared_lock lock(server.mu);
                 // The limit comes before the category here, the reverse of the order in
                 // reviewPlan.
                 return indexedDiffProfiles(server.arc.get(), limit, category);
               }();
               answerResult(res, report);
             });

  router.get("/api/review/compare-candidates",
             [&server](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
               std::vector<CompareCandidate> items;
               {
                 std::shared_lock lock(server.mu);
                 // The list is moved out of the locked block and serialized later, so a
                 // CompareCandidate must not depend on archive data that a later import could
                 // replace.
                 items = compareCandidates(server.arc.get());
               }
               JsonWriter w;
               w.beginObject().key("items").beginArray();
               for (const CompareCandidate& c : items) toJson(w, c);
               // The count is the length of the list just written, so the two cannot disagree;
               // without an archive the answer is an empty list and 0. The cast gives the writer a
               // signed 64-bit number.
               w.endArray().field("count", static_cast<int64_t>(items.size())).endObject();
               jsonResponse(res, 200, std::move(w));
             });

  router.get("/api/review/compare",
             [&server](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader*) {
               std::string url = req.get_param_value("url");
               std::string branch = req.get_param_value("branch");
               Result<Comparison> comparison = [&] {
                 std::shared_lock lock(server.mu);
                 // An absent branch arrives as an empty string and is answered as "initial". A URL
                 // that was not collected and a malformed branch number are errors in the Result,
                 // not empty comparisons.
                 return compareSavedRecords(server.arc.get(), url, branch);
               }();
               answerResult(res, comparison);
             });
}

}  // namespace tov
