// Verified full backups: the export written under verified-backups/ in the
// data folder and proven by reading it back. A backup file is never
// overwritten, and one that fails a check after it was written stays on disk
// under its name while the error tells the operator not to trust it.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "archive/archive.h"
#include "core/clock.h"
#include "core/result.h"
#include "diag/diag_log.h"

namespace tov {

// The folder of full backups inside the data folder.
inline constexpr std::string_view kBackupFolder = "verified-backups";

// What a verified full backup reports.
struct BackupSummary {
  std::string path;      // full path of the file
  std::string filename;  // file name only
  int64_t bytes = 0;     // size read back
  std::string sha256;    // of the bytes read back
  int64_t queue = 0;     // queue items of the backup, duplicates included
  int64_t completed = 0;
  int64_t records = 0;
  int64_t sourcePages = 0;
  int64_t sourceScans = 0;
};
// The summary with `saved` and `verified` true, keys in ascending byte order.
void toJson(JsonWriter& w, const BackupSummary& s);

// The note beside the backup at `backupPath` (a ".json" file) with the size,
// SHA-256 and counts it was verified with: "<name less .json>.fixity.json".
std::string backupNoteFile(const std::string& backupPath);

// "Tolvane_Studio_full_backup_<time>Z.json" for the UTC time `t`.
std::string backupFileName(TimePoint t);

// Exports the archive that `arc` points to (under the read lock of `mu`, the
// only step that holds it), checks the export, writes it to a new file in
// verified-backups/ and proves it by reading it back: the same bytes (length
// and SHA-256), the same numbers of queue items, completed pages and records,
// and readable source pages and scan results. Success is written to `diag`
// ("full-backup-local"). The archive is never changed.
Result<BackupSummary> saveFullBackupLocal(const std::string& folder, std::shared_mutex& mu,
                                          const std::shared_ptr<Archive>& arc, DiagLog& diag);

}  // namespace tov
