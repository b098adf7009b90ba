// The note an import leaves beside its snapshot: what the import knew about
// the document that the snapshot file (only the uploaded bytes) does not say.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"

namespace tov {

// Kept in "<name>.import.json" beside the snapshot.
struct SnapshotNote {
  std::string sourceName;  // the uploaded file's name
  std::string importedAt;  // RFC 3339
  std::string sha256;      // of the snapshot file
  int64_t bytes = 0;
  int64_t queue = 0;  // entries
  int64_t completed = 0;
  int64_t records = 0;
};

// Writes the note of the snapshot `name` (replacing it atomically).
Error writeSnapshotNote(const std::string& folder, const std::string& name, const SnapshotNote& note);
// The note of `name`; nothing when it is missing or unreadable.
std::optional<SnapshotNote> readSnapshotNote(const std::string& folder, const std::string& name);

}  // namespace tov
