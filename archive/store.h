// The data folder's archive files: finding and loading the active snapshot
// with its overlay and logs, and storing an imported document as a new one.
#pragma once

#include <memory>
#include <string>

#include "archive/archive.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/result.h"

namespace tov {

// The archive that loadActive found; `arc` is null in a fresh data folder.
struct LoadedArchive {
  std::shared_ptr<Archive> arc;
  std::string active;
};

// Loads the snapshot named by active.json with its metadata overlay and the
// collection, branch audit and text recheck logs. Changes no file.
Result<LoadedArchive> loadActive(const std::string& folder);
// The same for the snapshot `name` (a name active.json may hold), whatever
// active.json says. Changes no file.
Result<LoadedArchive> loadSnapshot(const std::string& folder, const std::string& name);

// What an import reports.
struct ImportSummary {
  size_t queue = 0;      // entries (distinct queue URLs)
  size_t completed = 0;  // URLs in the completed set
  size_t records = 0;    // document records
  std::string sha256;
  std::string snapshot;
};
void toJson(JsonWriter& w, const ImportSummary& s);

struct ImportResult {
  std::shared_ptr<Archive> arc;
  std::string active;
  ImportSummary summary;
};

// Checks `bytes` as a document, stores them unchanged as a new snapshot and
// makes it active (active.json). The previous snapshot and its logs stay.
Result<ImportResult> importBytes(const std::string& folder, std::string_view fileName,
                                 std::shared_ptr<const Bytes> bytes);

// The same for a document that was written to `file` as it arrived, with the
// SHA-256 `digest` of its bytes (empty: hashed beside the check): the file is
// synced while it is checked and becomes the snapshot only when the document
// passed.
Result<ImportResult> importSpooled(const std::string& folder, std::string_view fileName, TempFile file,
                                   std::string digest);

// The note an import leaves beside the snapshot `name`: "<name>.import.json".
std::string snapshotNoteFile(const std::string& folder, const std::string& name);

// An import checked and written but not yet in force: the archive built from
// the document, the synced document under a temporary name and the synced
// catalog that will point at it. Dropping it removes both files.
struct PreparedImport {
  std::shared_ptr<Archive> arc;
  std::string name;  // the snapshot name
  TempFile document;
  TempFile catalog;
};

// Everything of importSpooled that needs neither the lock nor any state: the
// document in `file` (with SHA-256 `digest`, or hashed on a second thread
// while it is checked when `digest` is empty) checked, both files synced. Run
// beside readers; a later commitImport puts it in force.
Result<PreparedImport> prepareImport(const std::string& folder, std::string_view fileName, TempFile file,
                                     std::string digest);
// Gives the prepared document its snapshot name and the catalog the name
// active.json: two renames. A snapshot that active.json could not be pointed
// at is removed again, since nothing would ever refer to it.
// REQUIRES: the lock guarding the active archive held for writing, so the
// caller can put `arc` in place at once.
Result<ImportResult> commitImport(const std::string& folder, PreparedImport prepared);

// "snapshot-<time>-<first 12 hash digits>".
std::string snapshotName(TimePoint t, std::string_view sha256);

// The keys the metadata overlay may replace.
bool isOverlayKey(std::string_view key);
// The document's root with the overlay's members put in place.
Result<json::RawMap> combineMetadata(const json::RawMap& root, const json::RawMap& overlay);

}  // namespace tov
