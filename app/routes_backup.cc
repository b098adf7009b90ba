// The backup routes: the export download, the unchanged imported snapshot,
// the verified local backup and the merge upload.
#include <mutex>
#include <shared_mutex>

#include "app/file_serving.h"
#include "app/http_json.h"
#include "app/routes.h"
#include "app/server.h"
#include "app/upload.h"
#include "backup/backup.h"
#include "backup/export.h"
#include "backup/merge.h"
#include "core/files.h"

namespace tov {
namespace {

void handleExport(Server& s, const httplib::Request& req, httplib::Response& res) {
  (void)takeRangeHeader(req);
  // The export is made while it is sent, from a view of the archive taken
  // under the read lock: no file is written (a full disk must not keep the
  // operator from getting the data out), no lock is held while a slow
  // download goes on, and what is appended meanwhile stays out of it.
  auto view = std::make_shared<const ExportView>(exportViewLocked(s.mu, s.arc));
  if (!view->arc) return errResponse(res, 400, "未取込");
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=\"Tolvane_Studio_backup.json\"");
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider("application/json; charset=utf-8",
                                   [view](size_t, httplib::DataSink& sink) {
                                     Error e = exportArchive(*view, [&sink](std::string_view piece) {
                                       if (sink.write(piece.data(), piece.size())) return Error();
                                       return Error::msg("download ended");
                                     });
                                     if (e) return false;  // the peer sees the body cut short
                                     sink.done();
                                     return true;
                                   });
}

void handleOriginal(Server& s, const httplib::Request& req, httplib::Response& res) {
  std::string path;
  {
    std::shared_lock lock(s.mu);
    if (s.active.empty()) return errResponse(res, 400, "未取込");
    path = joinPath(s.folder, s.active + ".json");
  }
  res.set_header("Content-Disposition", "attachment; filename=\"Tolvane_original_snapshot.json\"");
  serveFile(req, res, path, "application/json");
}

void handleLocalSave(Server& s, httplib::Response& res) {
  auto summary = saveFullBackupLocal(s.folder, s.mu, s.arc, s.diag);
  if (!summary.ok()) return errResponse(res, 500, summary.error());
  JsonWriter w;
  toJson(w, *summary);
  jsonResponse(res, 200, std::move(w));
}

void handleMerge(Server& s, const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* body) {
  constexpr const char* kBusy = "収集中・走査中・終了中は統合できません";
  {
    std::shared_lock lock(s.mu);
    if (busyLocked(s)) return errResponse(res, 409, kBusy);
  }
  // Received and checked with no lock held, however slowly it arrives.
  auto upload = receiveUpload(s.folder, req, body);
  if (!upload.ok()) {
    if (is(upload.error(), kUploadTooLarge)) return errResponse(res, 413, "ファイルサイズ上限を超えています");
    return errResponse(res, 400, upload.error());
  }
  auto answer = s.mergeUpload(upload->fileName, std::move(upload->file), {});
  if (!answer.ok()) {
    if (is(answer.error(), kArchiveBusy)) return errResponse(res, 409, kBusy);
    return errResponse(res, 400, answer.error());
  }
  JsonWriter w;
  toJson(w, *answer);
  jsonResponse(res, 200, std::move(w));
}

}  // namespace

void registerBackupRoutes(Server& server, Router& router) {
  Server* s = &server;
  router.get("/api/export", [s](auto& req, auto& res, auto*) { handleExport(*s, req, res); });
  router.get("/api/original", [s](auto& req, auto& res, auto*) { handleOriginal(*s, req, res); });
  router.post("/api/backup/local-save", [s](auto&, auto& res, auto*) { handleLocalSave(*s, res); });
  router.post("/api/merge", [s](auto& req, auto& res, auto* body) { handleMerge(*s, req, res, body); });
}

}  // namespace tov
