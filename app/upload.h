// One uploaded document: the multipart file part "file" of a request,
// written to a temporary file in the data folder as it arrives. It is hashed
// later, on a second core while the document is checked.
// The import and merge routes receive their documents this way, under the
// same limits.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>

#include "core/files.h"
#include "core/result.h"

namespace tov {

// Largest request body and largest document of one upload.
inline constexpr size_t kMaxUploadBody = 368050176;      // 351 MiB
inline constexpr size_t kMaxUploadDocument = 367001600;  // 350 MiB

// The kind of the error for a document over kMaxUploadDocument; each route
// answers it with 413 and its own message. Every other error is a 400.
extern const ErrorKind kUploadTooLarge;

struct Upload {
  TempFile file;  // removed when dropped, unless committed
  std::string fileName;
};

// Replaces both limits in tests; zeros restore them. Set it before the
// uploads under test start.
void setUploadLimitsForTest(size_t body, size_t document);

// Reads the multipart body of `req` through `body`. Bytes beyond the limits
// are read and dropped, so the answer is never cut off by an unread body.
Result<Upload> receiveUpload(const std::string& folder, const httplib::Request& req,
                             const httplib::ContentReader* body);

}  // namespace tov
