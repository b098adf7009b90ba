// The archive routes: the status summary, character names, the page list,
// the records of one page, the diagnostic export and the import upload.
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "app/http_json.h"
#include "app/upload.h"
#include "app/routes.h"
#include "app/server.h"
#include "archive/read_api.h"
#include "archive/store.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/urls.h"
#include "core/version.h"
#include "registry/registry_records.h"
#include "runs/workflow.h"

namespace tov {
namespace {

// A copy of everything the status route reports, taken at one locked moment.
struct StatusCopy {
  // These values are copies, so the answer can be written after the lock is gone without reading
  // the archive again.
  ArchiveCounts counts;
  std::string source, sha256, engine, folder;
  bool active = false, closing = false;
  TaskStates tasks;
};

// Copies under the read lock and writes the JSON after it, so a writer waits for the copy and not
// for the answer. Having no archive is not an error here: the route still answers 200, with
// "active" false.
void handleStats(Server& s, const httplib::Request&, httplib::Response& res) {
  StatusCopy c;
  {
    // The block must end before resumeCandidate below, since locking a shared_mutex twice on one
    // thread is undefined behaviour.
    std::shared_lock lock(s.mu);
    c.counts = archiveCounts(s.arc.get());
    if (s.arc) {
      c.source = s.arc->SourceName;
      c.sha256 = s.arc->SourceSHA;
    }
    c.active = !s.active.empty();
    c.engine = s.browser;
    c.folder = s.folder;
    c.closing = s.closing;
    // Assigning the server to a TaskStates copies just its run states, at the same moment as the
    // counts above.
    c.tasks = s;
  }
  // The resume check takes the read lock itself.
  c.tasks.workflow.ResumeAvailable = resumeCandidate(s);
  JsonWriter w;
  // The keys go out in alphabetical order, so a new field belongs at its sorted place. A bare
  // key() must be followed at once by the toJson call that writes its value.
  w.beginObject()
      .field("active", c.active)
      .field("branchAudits", c.counts.branchAudits)
      .key("branchRun");
  toJson(w, c.tasks.branchRun);
  w.field("closing", c.closing)
      .field("dataDirectory", c.folder)
      .field("done", c.counts.done)
      .field("engine", c.engine)
      .field("people", c.counts.people)
      .field("pending", c.counts.pending)
      .field("queue", c.counts.queue)
      .key("recheckRun");
  toJson(w, c.tasks.recheckRun);
  w.field("records", c.counts.records).key("run");
  toJson(w, c.tasks.run);
  w.field("sha256", c.sha256).field("source", c.source).key("sourceRun");
  toJson(w, c.tasks.sourceRun);
  w.key("workflow");
  toJson(w, c.tasks.workflow);
  w.endObject();
  jsonResponse(res, 200, std::move(w));
}

void handleCharacters(Server& s, const httplib::Request&, httplib::Response& res) {
  std::vector<std::string> names;
  {
    std::shared_lock lock(s.mu);
    names = characterNames(s.arc.get());
  }
  JsonWriter w;
  w.beginObject().key("names").beginArray();
  for (const auto& n : names) w.string(n);
  w.endArray().endObject();
  jsonResponse(res, 200, std::move(w));
}

// Parses the query before locking and writes the answer after, so the read lock covers nothing but
// the filtering.
void handleEvents(Server& s, const httplib::Request& req, httplib::Response& res) {
  // Null tells a parameter that is absent from one that is empty: "?q=" yields a pointer to an
  // empty string. The pointers lead into req.params, which outlives this call.
  EventsQuery query = parseEventsQuery([&](std::string_view name) -> const std::string* {
    auto it = req.params.find(std::string(name));
    return it == req.params.end() ? nullptr : &it->second;
  });
  EventsPage page;
  {
    std::shared_lock lock(s.mu);
    page = eventsFiltered(s.arc.get(), query);
  }
  JsonWriter w;
  w.beginObject().key("items").beginArray();
  for (const auto& e : page.items) toJson(w, e);
  w.endArray().field("total", page.total).endObject();
  jsonResponse(res, 200, std::move(w));
}

// The missing archive is reported before a bad URL, so without an archive even a malformed "url"
// gets the message to import first.
void handleRecord(Server& s, const httplib::Request& req, httplib::Response& res) {
  // A missing parameter becomes an empty string and is left to the URL check below.
  std::string url = req.has_param("url") ? req.get_param_value("url") : "";
  std::shared_lock lock(s.mu);
  if (!s.arc) return errResponse(res, 400, "原典JSONを先に読み込んでください");
  if (!normalizeURL(url)) return errResponse(res, 400, "URLが不正です");
  // The lookup uses the canonical form, so an address with a trailing slash finds the record
  // stored without it. The body is a string of its own, which is why the lock can go before it is
  // sent.
  std::string body = recordBody(*s.arc, canonicalURL(url));
  lock.unlock();
  jsonResponse(res, 200, std::move(body));
}

// Reads the log before taking the lock, then copies the run states and the decoded scans in one
// locked step. It works without an archive too.
void handleDiagnostics(Server& s, const httplib::Request&, httplib::Response& res) {
  std::vector<DiagnosticEntry> entries = s.diag.readAll();
  TaskStates tasks;
  bool haveArchive = false;
  std::map<std::string, ScanEntry> scans;
  bool scansPresent = false;
  Error scanErr;
  {
    std::shared_lock lock(s.mu);
    tasks = s;
    haveArchive = s.arc != nullptr;
    if (haveArchive) {
      auto it = s.arc->Root.find("sourceScans");
      if (it != s.arc->Root.end()) {
        // The error is kept and answered after the block, so the lock is not held while the 500 is
        // written.
        scanErr = json::decodeRaw(it->second, &scans);
        // The value is raw JSON text, so a stored literal null is told by its text and reported
        // like a missing key.
        scansPresent = it->second != "null";
      }
    }
  }
  if (scanErr) return errResponse(res, 500, scanErr);
  JsonWriter w;
  w.beginObject().key("branchLastSession");
  toJson(w, tasks.branchRun);
  w.key("collectionLastSession");
  toJson(w, tasks.run);
  w.field("format", "Tolvane-Studio-Diagnostics-1")
      .field("generatedAt", formatTimeSeconds(currentTime()))
      .key("logEvents")
      .beginArray();
  for (const auto& e : entries) toJson(w, e);
  w.endArray()
      .field("privacy",
             "本文・認証トークン・ローカルファイル内容は含めません。研究対象のURLやエラーメッセージは含むため共有前に確認"
             "してください。")
      .key("recheckLastSession");
  toJson(w, tasks.recheckRun);
  w.key("sourceLastSession");
  toJson(w, tasks.sourceRun);
  w.key("sourceScanSummaries");
  // Three cases: no archive gives {}, an archive without scans gives null, and otherwise the
  // decoded scans are written.
  if (!haveArchive) {
    w.beginObject().endObject();
  } else if (!scansPresent) {
    w.null();
  } else {
    toJson(w, scans);
  }
  w.field("version", kVersion).key("workflowLastSession");
  toJson(w, tasks.workflow);
  w.endObject();
  res.set_header("Content-Disposition", "attachment; filename=\"Tolvane_Studio_diagnostic_log.json\"");
  jsonResponse(res, 200, std::move(w));
}

// Checks for a running task twice: here, to refuse before the upload is received, and again
// through importUpload's kArchiveBusy, because a run can start while the upload arrives. Both give
// the same 409.
void handleImport(Server& s, const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader* body) {
  constexpr const char* kBusy = "収集・資料走査・終了中は取り込めません";
  {
    std::shared_lock lock(s.mu);
    if (busyLocked(s)) return errResponse(res, 409, kBusy);
  }
  // Received and checked with no lock held, however slowly it arrives.
  auto up = receiveUpload(s.folder, req, body);
  if (!up.ok()) {
    if (is(up.error(), kUploadTooLarge)) return errResponse(res, 413, "350 MiBを超えるJSONは現版の検証対象外です");
    return errResponse(res, 400, up.error());
  }
  // The received file is moved into the import, while the file name stays in `up` for the log line
  // below.
  auto summary = s.importUpload(up->fileName, std::move(up->file), {});
  if (!summary.ok()) {
    if (is(summary.error(), kArchiveBusy)) return errResponse(res, 409, kBusy);
    return errResponse(res, 400, summary.error());
  }
  s.diagLog("import", "JSON取り込み成功：" + baseName(up->fileName));
  JsonWriter w;
  toJson(w, *summary);
  jsonResponse(res, 200, std::move(w));
}

}  // namespace

void registerArchiveRoutes(Server& server, Router& router) {
  // The handlers copy this pointer, so the server must outlive the router.
  Server* s = &server;
  router.get("/api/stats", [s](auto& req, auto& res, auto*) { handleStats(*s, req, res); });
  router.get("/api/characters", [s](auto& req, auto& res, auto*) { handleCharacters(*s, req, res); });
  router.get("/api/events", [s](auto& req, auto& res, auto*) { handleEvents(*s, req, res); });
  router.get("/api/record", [s](auto& req, auto& res, auto*) { handleRecord(*s, req, res); });
  router.get("/api/diagnostics", [s](auto& req, auto& res, auto*) { handleDiagnostics(*s, req, res); });
  router.post("/api/import", [s](auto& req, auto& res, auto* body) { handleImport(*s, req, res, body); });
}

}  // namespace tov
