// Merging another archive document into the current archive. The merge never
// changes text the archive already holds: it only adds pages, people, source
// pages, records of pages without text and history entries, and reports
// every collision. The result becomes a new snapshot through the import.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "archive/archive.h"
#include "archive/store.h"
#include "backup/export.h"
#include "core/files.h"
#include "core/result.h"

namespace tov {

// At most this many conflict lines are listed in a summary.
inline constexpr size_t kListedConflicts = 30;

struct MergeSummary {
  int64_t newUrls = 0;
  int64_t newCharacters = 0;
  int64_t newSourcePages = 0;
  int64_t newRecords = 0;
  List<std::string> conflicts;  // the first kListedConflicts lines, in the order found
  int64_t collisionCount = 0;   // all conflict lines
  std::string premergeFile;
  int64_t queue = 0;      // entries of the new active archive
  int64_t completed = 0;  // its completed URLs
  int64_t records = 0;    // its document records
};
// Keys in ascending byte order.
void toJson(JsonWriter& w, const MergeSummary& s);

// The merged root: its texts point into the two roots given to mergeRoots
// (which must outlive it) and into `made`.
struct MergedRoot {
  json::RawMap root;
  std::deque<std::string> made;
  MergeSummary summary;
};

// Combines the current root with an incoming one key by key: queue items,
// characters, source pages, scan results and records that are new are added;
// owner and source lists are joined; completed marks are carried over for
// pages that end up queued and with text; histories gain their new entries.
// Keys only the incoming root has are added; every other current value stays.
Result<MergedRoot> mergeRoots(const json::RawMap& current, const json::RawMap& incoming);

// "premerge-<time>.json".
std::string premergeFileName(TimePoint t);

// What POST /api/merge answers: a merge summary, or, when there was no
// archive to merge into, the summary of the import it became; and the
// archive now active with its snapshot name, for the caller to put in place.
struct MergeAnswer {
  std::optional<MergeSummary> merge;
  ImportSummary import;
  std::shared_ptr<Archive> arc;
  std::string active;
};
void toJson(JsonWriter& w, const MergeAnswer& a);

// A merge made and checked but not yet in force: the summary so far, the
// export of the archive merged into (the future premerge file) and the
// merged document prepared as an import. Dropping it removes its files.
struct PreparedMerge {
  MergeSummary summary;
  TempFile premerge;
  PreparedImport import;
};

// Merges `incoming` (a document checked by loadArchive, uploaded as
// `fileName`) into the archive of `current`: exports it to a temporary file,
// combines the two roots, writes the merged document to a temporary file and
// checks it as the import "merged-" + fileName. Reads only the view and
// writes only temporary files, so it runs with no lock held.
Result<PreparedMerge> prepareMerge(const std::string& folder, const ExportView& current, const Archive& incoming,
                                   std::string_view fileName);
// Names the premerge file premerge-<time>.json and commits the import.
// REQUIRES: the lock guarding the active archive held for writing, so the
// caller can put the answer's archive in place at once.
Result<MergeAnswer> commitMerge(const std::string& folder, PreparedMerge prepared);

// Merges the document `bytes` (uploaded as `fileName`) into `current` in the
// data folder `folder`: checks it, prepares the merge and commits it. Without
// an archive the merge is an import. Nothing is written under a name before
// the merged document has passed its checks.
// REQUIRES: the lock guarding `current` held for writing.
Result<MergeAnswer> mergeBytes(const std::string& folder, const Archive* current, std::string_view fileName,
                               std::shared_ptr<const Bytes> bytes);

}  // namespace tov
