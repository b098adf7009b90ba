// The verified backups as the operator sees them: the note each backup
// leaves with what it was verified as, the list of verified-backups/, and the
// fixity re-check that reads a backup again, hashes it and load-checks it.
// A backup whose bytes differ from its note is damaged, never verified.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/document_note.h"
#include "core/bytes.h"
#include "core/json_writer.h"
#include "core/result.h"

namespace tov {

// True for a name saveFullBackupLocal gives a backup.
bool isBackupName(const std::string& name);

struct BackupInfo {
  std::string name;
  std::string savedAt;  // RFC 3339, from the name
  int64_t bytes = 0;    // size on disk now
  std::optional<DocumentNote> note;
};
void toJson(JsonWriter& w, const BackupInfo& b);

// The backups in `folder`/verified-backups, newest first.
std::vector<BackupInfo> listBackups(const std::string& folder);

// The outcome of one fixity check. `state` is "verified" (same length and
// SHA-256 as the note, and the loader accepts it with the noted counts),
// "damaged", "missing" or "unrecorded" (loads, but no note to compare with).
struct FixityResult {
  std::string name;
  std::string state;
  std::string message;
  int64_t bytes = 0;
  std::string sha256;  // of the bytes read now; empty when none were read
  std::optional<DocumentNote> note;
};
void toJson(JsonWriter& w, const FixityResult& r);

// Reads the backup `name` again, hashes it and load-checks it.
FixityResult checkBackupFixity(const std::string& folder, const std::string& name);

// The bytes of the backup `name` for a restore, read once and proven against
// its note (length and SHA-256); a backup without a note is handed over for
// the import's own checks. A damaged or missing one is refused.
Result<std::shared_ptr<const Bytes>> readBackupForRestore(const std::string& folder, const std::string& name);

}  // namespace tov
