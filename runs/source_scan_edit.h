// What the source scan does with one observed page, apart from visiting it:
// the scan kinds, the choice of the next page, and the page edit that turns
// the page's visible links into queue items, source pages, owners and a
// scan entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "archive/metadata_edit.h"
#include "browser/page_capture.h"
#include "registry/registry_records.h"

namespace tov {

// The minimum interval between visits of a scan kind in seconds ("all",
// "character", "scenario", "other", "materials": 30; "support": 20); 0 when
// `kind` is not a scan kind.
int scanKindMinSeconds(std::string_view kind);

// True when a page of the stored type `type` is taken by the scan kind.
bool scanKindTakes(std::string_view kind, std::string_view type);

// The first page of `sourceQueue` that matches `target` (when not empty,
// canonical forms equal) and `kind`, and has no entry in `sourceScans`; with
// `sourceURLOnly`, it must also be a source URL. Registry values that do not
// decode are used as far as they decoded.
// REQUIRES: the server's lock held.
std::optional<SourcePage> nextScanPage(const Archive& arc, std::string_view target, std::string_view kind,
                                       bool sourceURLOnly);

// The page edit for the scanned page `page` and what it showed: new
// transcript links join the queue, new source links the registry, every
// transcript link remembers the page (and the page's person, created from the
// page's title when missing), and the page gets its scan entry, which is
// also returned in `entry`. Fails, changing nothing, on a registry value that
// does not decode and on a page that shows nothing usable.
Error scanPageEdit(EditableRoot& root, const SourcePage& page, const sourceObservation& seen, ScanEntry* entry);

// The "資料保存 …" history line of a saved page.
std::string scanSavedLine(int done, int limit, const ScanEntry& e);
// The "source-page-observation" diagnostic details of a page.
std::string pageObservationDetails(const SourcePage& page, const sourceObservation& seen);
// The "source-scan-summary" diagnostic details of a saved page.
std::string scanSummaryDetails(const SourcePage& page, const ScanEntry& e);

}  // namespace tov
