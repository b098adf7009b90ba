/*
 * Receives one uploaded document by streaming a multipart body through two callbacks: one opens a
 * temporary file when the wanted part begins, the other counts bytes and appends them to it.
 * Problems met while streaming are only recorded, and become an error once the reader has
 * returned. The two limits are plain globals without a lock.
 */
#include "app/upload.h"

#include <charconv>

namespace tov {

const ErrorKind kUploadTooLarge{"upload too large"};

namespace {
size_t maxBody = kMaxUploadBody;
size_t maxDocument = kMaxUploadDocument;
}  // namespace

void setUploadLimitsForTest(size_t body, size_t document) {
  maxBody = body ? body : kMaxUploadBody;
  maxDocument = document ? document : kMaxUploadDocument;
}

Result<Upload> receiveUpload(const std::string& folder, const httplib::Request& req,
                             const httplib::ContentReader* body) {
  if (!req.is_multipart_form_data() || !body) return Error::msg("request Content-Type isn't multipart/form-data");
  size_t declared = 0;
  {
    const std::string length = req.get_header_value("Content-Length");
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
    // A missing, malformed or overflowing length becomes 0 and passes the check below; the bytes
    // counted while reading then decide.
    if (ec != std::errc() || end != length.data() + length.size()) declared = 0;
  }
  if (declared > maxBody) return Error::msg("http: request body too large");

  std::optional<TempFile> file;
  Error writeError;
  std::string fileName;
  bool found = false, inFile = false;
  size_t fileBytes = 0, bodyBytes = 0;
  bool read = (*body)(
      [&](const httplib::MultipartFormData& part) {
        // Only a file part counts; a plain field of that name does not.
        inFile = !found && part.name == "file" && !part.filename.empty();
        if (inFile) {
          found = true;
          fileName = part.filename;
          auto created = TempFile::create(folder);
          if (created.ok()) {
            file.emplace(std::move(created).value());
          } else {
            writeError = created.error();
          }
        }
        return true;
      },
      [&](const char* data, size_t length) {
        bodyBytes += length;
        if (!inFile) return true;
        // Keeps at most one byte more than maxDocument. With a limit of 10 and 8 bytes received,
        // room is 11 - 8 = 3; from 11 on, the min holds it at 0 instead of letting the unsigned
        // subtraction wrap.
        size_t room = maxDocument + 1 - std::min(fileBytes, maxDocument + 1);
        std::string_view kept(data, std::min(room, length));
        fileBytes += length;
        if (!kept.empty() && file && !writeError) {
          writeError = file->write(kept);
        }
        return true;
      });
  // Tested before `read`, so an oversized body is reported as such even if reading also failed.
  if (bodyBytes > maxBody) return Error::msg("http: request body too large");
  if (!read) return Error::msg("multipart: 本文を読み取れません");
  if (!found) return Error::msg("http: no such file");
  if (fileBytes > maxDocument) return Error::of(kUploadTooLarge, "upload too large");
  if (writeError) return writeError;
  return Upload{std::move(*file), std::move(fileName)};
}

}  // namespace tov
