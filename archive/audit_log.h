// The three logs beside the active snapshot, one shape:
//
//   log                      entry              stored by
//   <active>.ndjson          Delta              storeDelta        (collected pages; delta_log.h)
//   <active>.branch.ndjson   BranchAuditDelta   storeBranchAudit
//   <active>.recheck.ndjson  TextRecheckAudit   storeTextRecheck
//
// A store checks the entry once — its own validity, then whether the archive
// takes it — appends it as one synced line and applies it in memory,
// stopping at the first error. A refused entry never reaches the log; a
// failed append changes nothing in memory. The apply… functions are what a
// load replays from the logs (each checks its entry itself).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "core/result.h"

namespace tov {

// The kind of a store's error when the archive refuses the entry (no
// archive, or its page is not in the queue or not collected); the message is
// the refusal's. Nothing was written.
extern const ErrorKind kLogEntryRefused;

// An audit that passed its own checks (validateBranchDelta, validTextRecheck).
// Only checkAudit makes one and the stores take one, so an audit is checked
// once on its way to the log even when the caller checks it early.
template <class Audit>
class CheckedAudit {
 public:
  const Audit& operator*() const { return audit_; }
  const Audit* operator->() const { return &audit_; }

 private:
  explicit CheckedAudit(Audit a) : audit_(std::move(a)) {}
  friend Result<CheckedAudit<BranchAuditDelta>> checkAudit(BranchAuditDelta a);
  friend Result<CheckedAudit<TextRecheckAudit>> checkAudit(TextRecheckAudit a);
  Audit audit_;
};

// The audit when it passes its own checks, else their error.
Result<CheckedAudit<BranchAuditDelta>> checkAudit(BranchAuditDelta a);
Result<CheckedAudit<TextRecheckAudit>> checkAudit(TextRecheckAudit a);

// The stores. REQUIRES: the server's lock held for writing.
Error storeDelta(Archive* arc, const std::string& folder, const std::string& active, const Delta& d);
Error storeBranchAudit(Archive* arc, const std::string& folder, const std::string& active,
                       const CheckedAudit<BranchAuditDelta>& a);
Error storeTextRecheck(Archive* arc, const std::string& folder, const std::string& active,
                       const CheckedAudit<TextRecheckAudit>& a);
// checkAudit, then the store above.
Error storeBranchAudit(Archive* arc, const std::string& folder, const std::string& active, const BranchAuditDelta& a);
Error storeTextRecheck(Archive* arc, const std::string& folder, const std::string& active, const TextRecheckAudit& a);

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

// The record a recheck of `canonical` compares against: the first document
// record of the page with an initial-display branch, else the page's first
// collected record, else its first document record of any branch.
std::optional<Record> baselineRecord(const Archive* arc, const std::string& canonical);
// The page has a document record with an initial-display branch or any
// collected record.
bool hasInitialRecord(const Archive* arc, const std::string& canonical);

}  // namespace tov
