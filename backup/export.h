// The export: the archive with everything observed since the import folded
// into one self-contained document of the imported form, so that it can be
// downloaded, imported again as a new snapshot, or merged.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "archive/archive.h"
#include "core/result.h"

namespace tov {

// Receives the export in pieces, in order; an error stops the export.
using ExportSink = std::function<Error(std::string_view piece)>;

// What an export reads of an archive, fixed at one moment: the archive itself
// for what never changes once it is loaded (the root, the document's records,
// branch audits and text rechecks, the buffers behind them), and copies of
// what collection, audits and rechecks append to it in place. Taken under the
// lock that guards the archive, it is written out with no lock held, and
// appends made meanwhile neither show in it nor disturb it.
struct ExportView {
  std::shared_ptr<const Archive> arc;  // null: nothing imported
  std::vector<std::string> addedURLs;  // of the applied collection deltas, in order
  std::vector<Record> deltaRecords, branchRecords;
  std::vector<BranchAuditDelta> addedBranchAudits;
  std::vector<TextRecheckAudit> addedTextRechecks;
  std::string exportedAt;  // the time the view was taken
};
// REQUIRES: the lock guarding `arc` held (reading is enough).
ExportView exportView(std::shared_ptr<const Archive> arc);
// The view of the archive that `arc` points to, taken under the read lock of
// `mu` that guards it.
ExportView exportViewLocked(std::shared_mutex& mu, const std::shared_ptr<Archive>& arc);

// Writes the export of `view` to `sink`. Needs no lock.
Error exportArchive(const ExportView& view, const ExportSink& sink);

// Writes the export of `arc` to `sink`: the document with the overlay
// applied, indented by two spaces, root keys in ascending byte order, no final
// line break. When pages were collected or branch records added, `records`,
// `completed` and `exportedAt` are rewritten; added branch audits and text
// rechecks follow the document's own under `branchAudits` and `textRechecks`
// (rechecks also renew `exportedAt`). Every other root key is copied
// unchanged. "未取込" without an archive. The pieces are a few MiB each, so a
// large archive is never held twice in memory.
// REQUIRES: nothing changes `arc` meanwhile (the caller holds its lock).
Error exportArchive(const Archive* arc, const ExportSink& sink);

// The whole export as one text.
Result<std::string> exportArchive(const Archive* arc);

// The export of the archive that `arc` points to: its view is taken under the
// read lock of `mu` that guards it, the export written with no lock held
// (the server's `export`).
Error exportLocked(std::shared_mutex& mu, const std::shared_ptr<Archive>& arc, const ExportSink& sink);

}  // namespace tov
