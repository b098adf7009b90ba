// The note the studio keeps beside a document file it took in or wrote (an
// imported snapshot, a verified backup): its size, SHA-256 and counts as
// they were checked, so a later look can name the file's origin and tell a
// changed file from the one that was checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"

namespace tov {

struct DocumentNote {
  std::string sha256;
  int64_t bytes = 0;
  int64_t queue = 0;  // queue items (a snapshot's: entries)
  int64_t completed = 0;
  int64_t records = 0;
  std::string at;          // when it was imported or verified, RFC 3339
  std::string sourceName;  // the uploaded file's name; empty for a backup
};

// Writes the note to `path` (replacing it atomically).
Error writeDocumentNote(const std::string& path, const DocumentNote& note);
// The note at `path`; nothing when it is missing, unreadable or names no
// SHA-256.
std::optional<DocumentNote> readDocumentNote(const std::string& path);

}  // namespace tov
