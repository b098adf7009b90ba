// The export: the archive with everything observed since the import folded
// into one self-contained document of the imported form, so that it can be
// downloaded, imported again as a new snapshot, or merged.
#pragma once

#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "archive/archive.h"
#include "core/result.h"

namespace tov {

// Receives the export in pieces, in order; an error stops the export.
using ExportSink = std::function<Error(std::string_view piece)>;

// Writes the export of `arc` to `sink`: the document with the overlay
// applied, indented by two spaces, root keys in ascending byte order, no final
// line break. When pages were collected or branch records added, `records`,
// `completed` and `exportedAt` are rewritten; added branch audits and text
// rechecks follow the document's own under `branchAudits` and `textRechecks`
// (rechecks also renew `exportedAt`). Every other root key is copied
// unchanged. "未取込" without an archive. The pieces are a few MiB each, so a
// large archive is never held twice in memory.
Error exportArchive(const Archive* arc, const ExportSink& sink);

// The whole export as one text.
Result<std::string> exportArchive(const Archive* arc);

// The export of the archive that `arc` points to, taken under the read lock
// of `mu` that guards it (the server's `export`).
Error exportLocked(std::shared_mutex& mu, const std::shared_ptr<Archive>& arc, const ExportSink& sink);

}  // namespace tov
