// The note a verified backup leaves beside it: the length, SHA-256 and
// counts it was verified with, so a later fixity check can tell a changed
// file from the one that was proven.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"

namespace tov {

// Kept beside the backup as "<backup name less .json>.fixity.json".
struct BackupNote {
  std::string sha256;
  std::string verifiedAt;  // RFC 3339
  int64_t bytes = 0;
  int64_t queue = 0;
  int64_t completed = 0;
  int64_t records = 0;
};

// Writes the note of the backup at `backupPath` (a ".json" file).
Error writeBackupNote(const std::string& backupPath, const BackupNote& note);
// The note of the backup at `backupPath`; nothing when missing or unreadable.
std::optional<BackupNote> readBackupNote(const std::string& backupPath);

}  // namespace tov
