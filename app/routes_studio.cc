// The studio reports: the library index and, beside it, the difference
// profiles of saved pages. Each handler reads the archive under the read
// lock and never changes it.
#include <shared_mutex>

#include "app/routes.h"
#include "app/server.h"
#include "app/http_json.h"
#include "archive/read_api.h"
#include "reports/diff_profile.h"
#include "reports/library_index.h"

namespace tov {

// Answers two read-only reports from the archive, passing the query parameters on to the report
// functions. Both handlers parse their input first, build the report under a shared lock and write
// the answer once the lock is gone, so a slow client cannot hold up a writer.
void studioRoutes(Server& server, Router& router) {
  router.get("/api/library/index",
             [&server](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader*) {
               // An absent parameter comes back as an empty text, the same as one sent empty.
               auto param = [&](const char* name) { return req.get_param_value(name); };
               LibraryQuery q{.event = param("event"),
                              .character = param("character"),
                              .text = param("text"),
                              .speaker = param("speaker"),
                              .kind = param("kind"),
                              .saved = param("saved"),
                              .audit = param("audit"),
                              .sort = param("sort")};
               std::string offset = param("offset"), limit = param("limit");
               // A missing or unreadable number becomes 0, so it is not answered as an error here.
               q.offset = parseQueryInt(&offset).value_or(0);
               q.limit = parseQueryInt(&limit).value_or(0);
               // The lock lives as long as this closure, so the page must not refer back into the
               // archive.
               Result<LibraryPage> page = [&] {
                 std::shared_lock lock(server.mu);
                 return archiveLibrary(server.arc.get(), q);
               }();
               answerResult(res, page);
             });
  router.get("/api/review/differences",
             [&server](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader*) {
               std::string category = req.get_param_value("category");
               int limit = profileLimit(req.get_param_value("limit"));
               // Locked in the same way: the report has to stand on its own when the closure
               // returns.
               Result<DiffReport> report = [&] {
                 std::shared_lock lock(server.mu);
                 return allDiffProfiles(server.arc.get(), limit, category);
               }();
               answerResult(res, report);
             });
}

}  // namespace tov
