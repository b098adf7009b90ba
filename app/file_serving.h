// File downloads from the data folder: ordinary file serving with dates and
// one byte range, and a plain download of a file's first bytes. The body is
// read from the open file as the response is sent, so no download is held in
// memory and the file's name may go before it is sent.
#pragma once

#include <httplib.h>

#include <string>

#include "core/error.h"

namespace tov {

// Serves the file at `path` as a file server does: Last-Modified with
// If-Modified-Since (304) and If-Unmodified-Since (412), and one byte range
// (206, with If-Range by date); an unsatisfiable range gives 416, several
// ranges the whole file. A missing file is a plain-text 404, an unreadable
// one 403, a folder 500.
void serveFile(const httplib::Request& req, httplib::Response& res, const std::string& path,
               const char* contentType);

// Switches off the library's own range handling for `req`, which would cut
// a body a second time, and returns its Range header. A download route that
// ignores ranges calls it before it answers anything.
std::string takeRangeHeader(const httplib::Request& req);

// Sends the first `length` bytes of the file at `path` as the body. Fails
// only when the file cannot be opened; the response is then untouched.
Error sendFileStart(httplib::Response& res, const std::string& path, size_t length, const char* contentType);

}  // namespace tov
