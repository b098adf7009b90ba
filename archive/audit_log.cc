#include "archive/audit_log.h"

#include "archive/delta_log.h"
#include "core/files.h"
#include "core/urls.h"

namespace tov {

Error applyBranchAuditDelta(Archive* arc, const BranchAuditDelta& a) {
  if (!arc) return Error::msg("原典データがありません");
  TOV_RETURN_IF_ERROR(validateBranchDelta(a));
  if (!arc->Completed.count(canonicalURL(a.url))) {
    return Error::msg("初期本文の収集済みURLだけ分岐監査できます");
  }
  for (const Record& r : a.records) arc->BranchRecords.push_back(r);
  arc->AddedBranchAudits.push_back(a);
  return Error();
}

Error appendBranchDelta(const std::string& folder, const std::string& active, const BranchAuditDelta& a) {
  TOV_RETURN_IF_ERROR(validateBranchDelta(a));
  JsonWriter w;
  toJson(w, a);
  std::string line = w.take();
  line += '\n';
  return appendLine(activeFile(folder, active, ".branch.ndjson"), line, /*sync=*/true);
}

std::vector<BranchAuditDelta> auditsForURL(const Archive* arc, const std::string& canonical) {
  std::vector<BranchAuditDelta> out;
  if (!arc) return out;
  for (const auto* list : {&arc->BranchAudits, &arc->AddedBranchAudits}) {
    for (const auto& a : *list) {
      if (canonicalURL(a.url) == canonical) out.push_back(a);
    }
  }
  return out;
}

Error applyTextRecheck(Archive* arc, const TextRecheckAudit& a) {
  if (!arc || !arc->Completed.count(canonicalURL(a.url))) return Error::msg("本文再確認のURLが未収集です");
  TOV_RETURN_IF_ERROR(validTextRecheck(a));
  arc->AddedTextRechecks.push_back(a);
  return Error();
}

Error appendTextRecheck(const std::string& folder, const std::string& active, const TextRecheckAudit& a) {
  JsonWriter w;
  toJson(w, a);
  std::string line = w.take();
  line += '\n';
  return appendLine(activeFile(folder, active, ".recheck.ndjson"), line, /*sync=*/true);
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

Error storeBranchAudit(Archive* arc, const std::string& folder, const std::string& active, const BranchAuditDelta& a) {
  TOV_RETURN_IF_ERROR(validateBranchDelta(a));
  if (!arc) return Error::msg("原典データがありません");
  if (!arc->Completed.count(canonicalURL(a.url))) return Error::msg("初期本文の収集済みURLだけ分岐監査できます");
  TOV_RETURN_IF_ERROR(appendBranchDelta(folder, active, a));
  return applyBranchAuditDelta(arc, a);
}

Error storeTextRecheck(Archive* arc, const std::string& folder, const std::string& active, const TextRecheckAudit& a) {
  TOV_RETURN_IF_ERROR(validTextRecheck(a));
  if (!arc || !arc->Completed.count(canonicalURL(a.url))) return Error::msg("本文再確認のURLが未収集です");
  TOV_RETURN_IF_ERROR(appendTextRecheck(folder, active, a));
  return applyTextRecheck(arc, a);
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
    if (arc->RecordURLs[i] != canonical) continue;
    std::optional<Record> r = documentRecord(*arc, i);
    if (!r) continue;
    if (isInitialBranch(r->branch)) return r;
    if (!anyBranch) anyBranch = std::move(r);
  }
  for (const Record& r : arc->DeltaRecords) {
    if (canonicalURL(r.url) == canonical) return r;
  }
  return anyBranch;
}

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
