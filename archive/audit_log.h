// Branch audits and text rechecks beside the archive: applying them in
// memory, appending them to their logs, and finding those of one page.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "archive/archive.h"

namespace tov {

// Validates `a` and adds it (and its records) to `arc`. A null archive fails.
Error applyBranchAuditDelta(Archive* arc, const BranchAuditDelta& a);
// Validates `a` and appends it to `<folder>/<active>.branch.ndjson` (synced).
Error appendBranchDelta(const std::string& folder, const std::string& active, const BranchAuditDelta& a);
// Audits of one canonical URL: the document's first, then the added ones.
std::vector<BranchAuditDelta> auditsForURL(const Archive* arc, const std::string& canonical);

// Accepts `a` into `arc`'s added rechecks when its page is collected and it is valid.
Error applyTextRecheck(Archive* arc, const TextRecheckAudit& a);
// Appends `a` to `<folder>/<active>.recheck.ndjson` (synced).
Error appendTextRecheck(const std::string& folder, const std::string& active, const TextRecheckAudit& a);
// Rechecks of one canonical URL: the document's first, then the added ones.
std::vector<TextRecheckAudit> textRechecksForURL(const Archive* arc, const std::string& canonical);

// The one way a new audit is stored: validated, refused unless its page is
// collected, appended to its log (synced) and applied, stopping at the first
// error. A refused audit never reaches the log; a failed append changes
// nothing in memory. REQUIRES: the server's lock held for writing.
Error storeBranchAudit(Archive* arc, const std::string& folder, const std::string& active, const BranchAuditDelta& a);
Error storeTextRecheck(Archive* arc, const std::string& folder, const std::string& active, const TextRecheckAudit& a);

// The record a recheck of `canonical` compares against: the first document
// record of the page with an initial-display branch, else the page's first
// collected record, else its first document record of any branch.
std::optional<Record> baselineRecord(const Archive* arc, const std::string& canonical);
// The page has a document record with an initial-display branch or any
// collected record.
bool hasInitialRecord(const Archive* arc, const std::string& canonical);

}  // namespace tov
