// The backup routes: the export download, the unchanged imported snapshot,
// the verified local backup and the merge upload.
#include <charconv>
#include <ctime>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "app/http_json.h"
#include "app/routes.h"
#include "app/server.h"
#include "app/upload.h"
#include "backup/backup.h"
#include "backup/export.h"
#include "backup/merge.h"
#include "core/calendar.h"
#include "core/files.h"
#include "core/text.h"

namespace tov {
namespace {

// Sends `length` bytes of `file` from `offset` as the body.
// The file stays open until the response is done.
void sendFile(httplib::Response& res, std::shared_ptr<FileReader> file, size_t offset, size_t length,
              const char* contentType) {
  res.set_content_provider(length, contentType,
                           [file, offset](size_t at, size_t n, httplib::DataSink& sink) {
                             char buf[1 << 16];
                             while (n > 0) {
                               auto got = file->readAt(offset + at, buf, std::min(n, sizeof buf));
                               if (!got.ok() || *got == 0 || !sink.write(buf, *got)) return false;
                               at += *got;
                               n -= *got;
                             }
                             return true;
                           });
}

// The routes here answer ranges themselves; the library's own range
// handling, which would cut the body a second time, is switched off.
std::string takeRangeHeader(const httplib::Request& req) {
  const_cast<httplib::Request&>(req).ranges.clear();
  return req.get_header_value("Range");
}

struct ByteRange {
  uint64_t start = 0, length = 0;
};

bool parseUint(std::string_view s, uint64_t* out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// The ranges of a "bytes=" header for a file of `size` bytes. Ranges that
// start past the end are dropped; when nothing is left the result is
// "failed to overlap". A malformed header gives "invalid range".
Result<std::vector<ByteRange>> parseRanges(std::string_view header, uint64_t size) {
  const Error invalid = Error::msg("invalid range");
  if (!startsWith(header, "bytes=")) return invalid;
  std::vector<ByteRange> ranges;
  bool noOverlap = false;
  for (std::string_view part : splitString(header.substr(6), ",")) {
    part = trimSpace(part);
    if (part.empty()) continue;
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) return invalid;
    std::string_view first = trimSpace(part.substr(0, dash)), last = trimSpace(part.substr(dash + 1));
    ByteRange r;
    uint64_t n = 0;
    if (first.empty()) {  // the last n bytes
      if (!parseUint(last, &n)) return invalid;
      r.start = size - std::min(n, size);
      r.length = size - r.start;
    } else {
      if (!parseUint(first, &r.start)) return invalid;
      if (r.start >= size) {
        noOverlap = true;
        continue;
      }
      if (last.empty()) {
        r.length = size - r.start;
      } else {
        if (!parseUint(last, &n) || n < r.start) return invalid;
        r.length = std::min(n, size - 1) - r.start + 1;
      }
    }
    ranges.push_back(r);
  }
  if (noOverlap && ranges.empty()) return Error::msg("invalid range: failed to overlap");
  return ranges;
}

void plainError(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// Ordinary file serving: Last-Modified with If-Modified-Since (304) and
// If-Unmodified-Since (412), and one byte range (206, with If-Range by
// date); an unsatisfiable range gives 416, and several ranges the whole file.
void serveFile(const httplib::Request& req, httplib::Response& res, const std::string& path,
               const char* contentType) {
  std::string rangeHeader = takeRangeHeader(req);
  auto opened = FileReader::open(path);
  if (!opened.ok()) {
    if (isNotFound(opened.error())) return plainError(res, 404, "404 page not found");
    if (is(opened.error(), kPermissionDenied)) return plainError(res, 403, "403 Forbidden");
    return plainError(res, 500, "500 Internal Server Error");
  }
  auto file = std::make_shared<FileReader>(std::move(opened).value());
  const std::time_t modified = static_cast<std::time_t>(file->modifiedSeconds());
  const uint64_t size = file->size();
  res.set_header("Last-Modified", httpDate(modified));

  if (auto since = parseHttpDate(req.get_header_value("If-Unmodified-Since")); since && modified > *since) {
    res.status = 412;
    return;
  }
  if (!req.has_header("If-None-Match")) {
    if (auto since = parseHttpDate(req.get_header_value("If-Modified-Since")); since && modified <= *since) {
      res.status = 304;
      return;
    }
  }
  if (req.has_header("If-Range")) {
    auto date = parseHttpDate(req.get_header_value("If-Range"));
    if (!date || *date != modified) rangeHeader.clear();
  }

  res.set_header("Accept-Ranges", "bytes");
  uint64_t offset = 0, length = size;
  if (!rangeHeader.empty()) {
    auto ranges = parseRanges(rangeHeader, size);
    if (!ranges.ok()) {
      if (contains(ranges.error().message(), "overlap")) res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return plainError(res, 416, ranges.error().message());
    }
    if (ranges->size() == 1) {
      offset = (*ranges)[0].start;
      length = (*ranges)[0].length;
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(offset) + "-" + std::to_string(offset + length - 1) +
                                          "/" + std::to_string(size));
    }
  }
  if (res.status != 206) res.status = 200;
  sendFile(res, std::move(file), offset, length, contentType);
}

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
  auto opened = FileReader::open(tmp->path());
  if (!opened.ok()) return errResponse(res, 400, opened.error());
  auto file = std::make_shared<FileReader>(std::move(opened).value());
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=\"Tolvane_Studio_backup.json\"");
  res.set_header("Cache-Control", "no-store");
  sendFile(res, std::move(file), 0, length, "application/json; charset=utf-8");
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
  if (s.closing || s.workflow.Running || s.run.Running || s.sourceRun.Running || s.branchRun.Running ||
      s.recheckRun.Running) {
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
  router.postStream("/api/merge", [s](auto& req, auto& res, auto* body) { handleMerge(*s, req, res, body); });
}

}  // namespace tov
