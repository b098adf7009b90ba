/*
 * Turns a file on disk into an HTTP response whose body is read piece by piece while it is sent.
 * serveFile opens the file, checks the date conditions, narrows the answer to one byte range if
 * asked, and passes the open reader with an offset and a length to sendFile; sendFileStart skips
 * the conditions and starts at offset 0. The reader is shared with the callback that fills the
 * body, so it outlives the function that opened it.
 */
#include "app/file_serving.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "core/calendar.h"
#include "core/files.h"
#include "core/result.h"
#include "core/text.h"

namespace tov {
namespace {

// Sends `length` bytes of `file` from `offset` as the body; the file stays
// open until the response is done.
void sendFile(httplib::Response& res, std::shared_ptr<FileReader> file, size_t offset, size_t length,
              const char* contentType) {
  res.set_content_provider(length, contentType,
                           [file, offset](size_t at, size_t n, httplib::DataSink& sink) {
                             char buf[1 << 16];
                             while (n > 0) {
                               auto got = file->readAt(offset + at, buf, std::min(n, sizeof buf));
                               // A read of 0 bytes while n is still above 0 means the file is
                               // shorter than the promised length, so the transfer is broken off
                               // with false.
                               if (!got.ok() || *got == 0 || !sink.write(buf, *got)) return false;
                               at += *got;
                               n -= *got;
                             }
                             return true;
                           });
}

struct ByteRange {
  uint64_t start = 0, length = 0;
};

// Takes digits only and needs the whole text: "12x" fails because parsing stops before the end,
// and a number beyond 64 bits fails as well. After "12x" `*out` already holds 12, so callers must
// not use it on failure.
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
      // Capping n at size keeps the subtraction from wrapping: of 1000 bytes, "-200" starts at 800
      // and "-5000" at 0.
      r.start = size - std::min(n, size);
      r.length = size - r.start;
    } else {
      if (!parseUint(first, &r.start)) return invalid;
      // For an empty file this holds for every start, so `size - 1` below cannot wrap.
      if (r.start >= size) {
        noOverlap = true;
        continue;
      }
      if (last.empty()) {
        r.length = size - r.start;
      } else {
        if (!parseUint(last, &n) || n < r.start) return invalid;
        // The last position is inclusive and may lie past the end: "900-1999" of 1000 bytes gives
        // 999 - 900 + 1 = 100.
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

}  // namespace

std::string takeRangeHeader(const httplib::Request& req) {
  const_cast<httplib::Request&>(req).ranges.clear();
  return req.get_header_value("Range");
}

void serveFile(const httplib::Request& req, httplib::Response& res, const std::string& path,
               const char* contentType) {
  std::string rangeHeader = takeRangeHeader(req);
  auto opened = FileReader::open(path);
  if (!opened.ok()) {
    if (is(opened.error(), kNotFound)) return plainError(res, 404, "404 page not found");
    if (is(opened.error(), kPermissionDenied)) return plainError(res, 403, "403 Forbidden");
    return plainError(res, 500, "500 Internal Server Error");
  }
  auto file = std::make_shared<FileReader>(std::move(*opened));
  const std::time_t modified = file->modifiedSeconds();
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
    // An If-Range value that is no date, or not exactly this file's, drops the range, and the
    // whole file goes out with 200.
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
    // An empty list, as from "bytes=", and several ranges both leave offset 0 and the full length.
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

Error sendFileStart(httplib::Response& res, const std::string& path, size_t length, const char* contentType) {
  TOV_ASSIGN_OR_RETURN(FileReader file, FileReader::open(path));
  // `length` is not compared with the file size; the caller has to keep it within the file, or the
  // transfer breaks off at the zero read.
  sendFile(res, std::make_shared<FileReader>(std::move(file)), 0, length, contentType);
  return Error();
}

}  // namespace tov
