/*
 * Stores collected pages and audits in their logs and in the in-memory archive, and looks up what
 * the archive holds for one page. Both kinds of audit go through one storeAudit template, and the
 * AuditLog specialization for the entry type supplies the file suffix, the acceptance rule and the
 * change in memory. A store accepts, then appends, then adds, so an error in either of the first
 * two steps leaves the archive as it was. The lookups compare against a URL that the caller has
 * already made canonical.
 */
#include "archive/audit_log.h"

#include "archive/delta_log.h"
#include "core/files.h"
#include "core/urls.h"

namespace tov {

const ErrorKind kLogEntryRefused{"log entry refused"};

namespace {

// Rewraps an error under kLogEntryRefused and keeps its message, so a caller can tell the
// archive's refusal from an invalid audit or a failed write. A value that is no error passes
// through unchanged.
Error refused(const Error& e) { return e ? Error::of(kLogEntryRefused, e.message()) : e; }

// One entry as its log line: compact JSON and a line feed.
template <class Entry>
std::string logLine(const Entry& e) {
  JsonWriter w;
  toJson(w, e);
  std::string line = w.take();
  line += '\n';
  return line;
}

// The two audit logs: the file beside the snapshot, whether the archive
// takes an audit of the page (only of a collected one), and adding an
// audit that was checked.
template <class Audit>
struct AuditLog;

template <>
struct AuditLog<BranchAuditDelta> {
  static constexpr std::string_view kSuffix = ".branch.ndjson";
  static Error accept(const Archive* arc, const BranchAuditDelta& a) {
    if (!arc) return Error::msg("原典データがありません");
    // Completed holds canonical URLs, so the audit's own spelling must be canonicalized before the
    // lookup.
    if (!arc->Completed.count(canonicalURL(a.url))) return Error::msg("初期本文の収集済みURLだけ分岐監査できます");
    return Error();
  }
  static void add(Archive& arc, const BranchAuditDelta& a) {
    // The records go into the archive's flat list and also stay inside the audit, so the two lists
    // must grow together.
    for (const Record& r : a.records) arc.BranchRecords.push_back(r);
    arc.AddedBranchAudits.push_back(a);
  }
};

template <>
struct AuditLog<TextRecheckAudit> {
  static constexpr std::string_view kSuffix = ".recheck.ndjson";
  static Error accept(const Archive* arc, const TextRecheckAudit& a) {
    if (!arc || !arc->Completed.count(canonicalURL(a.url))) return Error::msg("本文再確認のURLが未収集です");
    return Error();
  }
  static void add(Archive& arc, const TextRecheckAudit& a) { arc.AddedTextRechecks.push_back(a); }
};

template <class Audit>
Error appendAudit(const std::string& folder, const std::string& active, const Audit& a) {
  return appendLine(activeFile(folder, active, AuditLog<Audit>::kSuffix), logLine(a), /*sync=*/true);
}

// Takes an audit whose validity is already settled, so only the archive's acceptance is left to
// check. accept turns away a null arc, which is what allows the last step to dereference it.
template <class Audit>
Error storeAudit(Archive* arc, const std::string& folder, const std::string& active, const CheckedAudit<Audit>& a) {
  TOV_RETURN_IF_ERROR(refused(AuditLog<Audit>::accept(arc, *a)));
  TOV_RETURN_IF_ERROR(appendAudit(folder, active, *a));
  AuditLog<Audit>::add(*arc, *a);
  return Error();
}

template <class Audit>
Error storeAudit(Archive* arc, const std::string& folder, const std::string& active, const Audit& a) {
  // A validity error returns from here with its own kind, since only accept's errors pass through
  // refused. The call below resolves to the CheckedAudit overload, the more specialized template,
  // so this does not recurse.
  TOV_ASSIGN_OR_RETURN(CheckedAudit<Audit> checked, checkAudit(a));
  return storeAudit(arc, folder, active, checked);
}

}  // namespace

Result<CheckedAudit<BranchAuditDelta>> checkAudit(BranchAuditDelta a) {
  TOV_RETURN_IF_ERROR(validateBranchDelta(a));
  return CheckedAudit<BranchAuditDelta>(std::move(a));
}

Result<CheckedAudit<TextRecheckAudit>> checkAudit(TextRecheckAudit a) {
  TOV_RETURN_IF_ERROR(validTextRecheck(a));
  return CheckedAudit<TextRecheckAudit>(std::move(a));
}

Error storeDelta(Archive* arc, const std::string& folder, const std::string& active, const Delta& d) {
  // checkDelta takes the archive by reference, so null has to be refused before it.
  if (!arc) return refused(Error::msg("原典データがありません"));
  TOV_RETURN_IF_ERROR(refused(checkDelta(*arc, d.url, d.records)));
  TOV_RETURN_IF_ERROR(appendDelta(folder, active, d.url, d.records, d.at));
  // Relies on checkDelta having found the page's queue entry, so nothing may change the archive
  // between that check and this call.
  applyCheckedDelta(*arc, d);
  return Error();
}

Error storeBranchAudit(Archive* arc, const std::string& folder, const std::string& active,
                       const CheckedAudit<BranchAuditDelta>& a) {
  return storeAudit(arc, folder, active, a);
}
Error storeTextRecheck(Archive* arc, const std::string& folder, const std::string& active,
                       const CheckedAudit<TextRecheckAudit>& a) {
  return storeAudit(arc, folder, active, a);
}
Error storeBranchAudit(Archive* arc, const std::string& folder, const std::string& active, const BranchAuditDelta& a) {
  return storeAudit(arc, folder, active, a);
}
Error storeTextRecheck(Archive* arc, const std::string& folder, const std::string& active, const TextRecheckAudit& a) {
  return storeAudit(arc, folder, active, a);
}

Error applyBranchAuditDelta(Archive* arc, const BranchAuditDelta& a) {
  if (!arc) return Error::msg("原典データがありません");
  TOV_RETURN_IF_ERROR(validateBranchDelta(a));
  // The refusal is returned as accept made it, without the kLogEntryRefused kind that the stores
  // give it.
  TOV_RETURN_IF_ERROR(AuditLog<BranchAuditDelta>::accept(arc, a));
  AuditLog<BranchAuditDelta>::add(*arc, a);
  return Error();
}

Error appendBranchDelta(const std::string& folder, const std::string& active, const BranchAuditDelta& a) {
  TOV_RETURN_IF_ERROR(validateBranchDelta(a));
  return appendAudit(folder, active, a);
}

std::vector<BranchAuditDelta> auditsForURL(const Archive* arc, const std::string& canonical) {
  std::vector<BranchAuditDelta> out;
  if (!arc) return out;
  // Matching audits are copied out, so the result does not depend on later changes to either list.
  for (const auto* list : {&arc->BranchAudits, &arc->AddedBranchAudits}) {
    for (const auto& a : *list) {
      if (canonicalURL(a.url) == canonical) out.push_back(a);
    }
  }
  return out;
}

Error applyTextRecheck(Archive* arc, const TextRecheckAudit& a) {
  TOV_RETURN_IF_ERROR(AuditLog<TextRecheckAudit>::accept(arc, a));
  TOV_RETURN_IF_ERROR(validTextRecheck(a));
  AuditLog<TextRecheckAudit>::add(*arc, a);
  return Error();
}

Error appendTextRecheck(const std::string& folder, const std::string& active, const TextRecheckAudit& a) {
  return appendAudit(folder, active, a);
}

std::vector<TextRecheckAudit> textRechecksForURL(const Archive* arc, const std::string& canonical) {
  std::vector<TextRecheckAudit> out;
  if (!arc) return out;
  for (const auto* list : {&arc->TextRechecks, &arc->AddedTextRechecks}) {
    for (const auto& a : *list) {
      if (canonicalURL(a.url) == canonical) out.push_back(a);
    }
  }
  return out;
}

namespace {

// The document record `i` decoded; nothing when it does not decode.
std::optional<Record> documentRecord(const Archive& arc, size_t i) {
  Record r;
  if (json::decodeRaw(arc.Records[i], &r)) return std::nullopt;
  return r;
}

}  // namespace

std::optional<Record> baselineRecord(const Archive* arc, const std::string& canonical) {
  if (!arc) return std::nullopt;
  std::optional<Record> anyBranch;
  for (size_t i = 0; i < arc->Records.size(); ++i) {
    // RecordURLs runs parallel to Records, which lets records of other pages be skipped without
    // decoding their JSON.
    if (arc->RecordURLs[i] != canonical) continue;
    std::optional<Record> r = documentRecord(*arc, i);
    if (!r) continue;
    if (isInitialBranch(r->branch)) return r;
    // Held back rather than returned, because a later initial record or a collected one still
    // wins. If a page has one non-initial document record and one collected record, the collected
    // one is the baseline.
    if (!anyBranch) anyBranch = std::move(r);
  }
  for (const Record& r : arc->DeltaRecords) {
    if (canonicalURL(r.url) == canonical) return r;
  }
  return anyBranch;
}

// True exactly when baselineRecord would return one of its first two choices, so a change to the
// rule belongs in both. A page with only a non-initial document record gives false here, though
// baselineRecord still returns that record.
bool hasInitialRecord(const Archive* arc, const std::string& canonical) {
  if (!arc) return false;
  for (size_t i = 0; i < arc->Records.size(); ++i) {
    if (arc->RecordURLs[i] != canonical) continue;
    std::optional<Record> r = documentRecord(*arc, i);
    if (r && isInitialBranch(r->branch)) return true;
  }
  for (const Record& r : arc->DeltaRecords) {
    if (canonicalURL(r.url) == canonical) return true;
  }
  return false;
}

}  // namespace tov
