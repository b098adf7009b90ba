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
  // The export goes to an unnamed file, so a large archive is never held
  // twice in memory and a slow download holds no lock.
  auto tmp = TempFile::create(s.folder);
  if (!tmp.ok()) return errResponse(res, 400, tmp.error());
  size_t length = 0;
  Error e = exportLocked(s.mu, s.arc, [&](std::string_view piece) {
    length += piece.size();
    return tmp->write(piece);
  });
  if (!e) e = tmp->flush();
  if (e) return errResponse(res, 400, e);
  if (Error open = sendFileStart(res, tmp->path(), length, "application/json; charset=utf-8")) {
    return errResponse(res, 400, open);
  }
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=\"Tolvane_Studio_backup.json\"");
  res.set_header("Cache-Control", "no-store");
}  // the temporary name goes here; the open file stays readable until sent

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
  std::unique_lock lock(s.mu);
  if (busyLocked(s)) {
    return errResponse(res, 409, "収集中・走査中・終了中は統合できません");
  }
  auto upload = receiveUpload(s.folder, req, body);
  if (!upload.ok()) {
    if (is(upload.error(), kUploadTooLarge)) return errResponse(res, 413, "ファイルサイズ上限を超えています");
    return errResponse(res, 400, upload.error());
  }
  if (!s.arc) {
    // Without an archive the merge is an import: the upload becomes the snapshot.
    auto imported = s.importSpooled(upload->fileName, std::move(upload->file), upload->sha256);
    if (!imported.ok()) return errResponse(res, 400, imported.error());
    JsonWriter w;
    toJson(w, *imported);
    return jsonResponse(res, 200, std::move(w));
  }
  if (Error e = upload->file.flush()) return errResponse(res, 400, e);
  auto bytes = readFileBytes(upload->file.path());
  if (!bytes.ok()) return errResponse(res, 400, bytes.error());
  auto answer = mergeBytes(s.folder, s.arc.get(), upload->fileName,
                           std::make_shared<const Bytes>(std::move(bytes).value()),
                           [&s](std::string_view name, std::shared_ptr<const Bytes> doc) {
                             return s.importBytes(name, std::move(doc));
                           });
  if (!answer.ok()) return errResponse(res, 400, answer.error());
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
