// The library routes (/api/library/*): the index of pages, the grade of
// every saved page and the stored lines of one page with their provenance.
// Read-only; each handler computes under the read lock.
#include <shared_mutex>

#include "app/http_json.h"
#include "app/routes.h"
#include "app/server.h"
#include "archive/read_api.h"
#include "reports/library_index.h"
#include "reports/quality_report.h"

namespace tov {

namespace {

// An integer parameter; absent or unparsable counts as 0.
int64_t intParam(const httplib::Request& req, const char* name) {
  // get_param_value gives an empty string for an absent parameter, so absence and a bare "limit="
  // look the same from here on.
  std::string v = req.get_param_value(name);
  // limit=abc, limit=0 and no limit at all reach the report as the same 0. No range is checked
  // here, so the meaning of 0 or of an odd offset is settled by the report function.
  return parseQueryInt(&v).value_or(0);
}

}  // namespace

// The handlers keep a reference to server and run on later requests, so the server must outlive
// them.
void registerLibraryRoutes(Server& server, Router& router) {
  router.get("/api/library/index",
             [&server](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader*) {
               auto param = [&](const char* name) { return req.get_param_value(name); };
               LibraryQuery q{.event = param("event"),
                              .character = param("character"),
                              .text = param("text"),
                              .speaker = param("speaker"),
                              .kind = param("kind"),
                              .saved = param("saved"),
                              .audit = param("audit"),
                              .sort = param("sort")};
               q.offset = intParam(req, "offset");
               q.limit = intParam(req, "limit");
               // The lambda runs at once and is there to bound the lock, which is released when
               // the result is returned; answerResult then writes the JSON without it. The result
               // must therefore stay valid once the archive is no longer locked.
               Result<LibraryPage> page = [&] {
                 std::shared_lock lock(server.mu);
                 return archiveLibrary(server.arc.get(), q);
               }();
               answerResult(res, page);
             });
  router.get("/api/library/quality",
             [&server](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader*) {
               std::string grade = req.get_param_value("grade");
               int64_t offset = intParam(req, "offset"), limit = intParam(req, "limit");
               Result<QualityReport> report = [&] {
                 std::shared_lock lock(server.mu);
                 // The pointer is passed on as it is, even before an import, and an unknown grade
                 // comes back as an error inside the Result, which is answered with status 400.
                 return qualityReport(server.arc.get(), grade, offset, limit);
               }();
               answerResult(res, report);
             });
  router.get("/api/library/evidence-lines",
             [&server](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader*) {
               std::string url = req.get_param_value("url"), branch = req.get_param_value("branch");
               std::string speaker = req.get_param_value("speaker"), text = req.get_param_value("text");
               int64_t offset = intParam(req, "offset"), limit = intParam(req, "limit");
               Result<EvidenceLines> lines = [&] {
                 std::shared_lock lock(server.mu);
                 // Four strings in a row go by position: swapping two would still compile and
                 // would filter by the wrong value.
                 return evidenceLines(server.arc.get(), url, branch, speaker, text, offset, limit);
               }();
               answerResult(res, lines);
             });
}

}  // namespace tov
