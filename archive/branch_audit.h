// Branch audits: what the studio saw of one page's outcome branches.
#pragma once

#include <string>
#include <vector>

#include "archive/record.h"

namespace tov {

struct BranchAuditDelta {
  std::string url{};
  std::string at{};
  std::string status{};
  List<int> expectedOutcomes{};  // null when absent
  List<int> capturedOutcomes{};  // null when absent
  std::string note{};
  List<Record> records{};  // omitted when empty

  bool operator==(const BranchAuditDelta&) const = default;
};

void toJson(JsonWriter& w, const BranchAuditDelta& a);
Error decode(json::od::value& v, BranchAuditDelta* out);
Error decode(json::od::value& v, List<BranchAuditDelta>* out);

// At most 12 outcome numbers, each 1–12, no repeats (an empty list is valid).
bool validOutcomeList(const std::vector<int>& list);

// Checks the outcome lists, the records and the status of an audit.
Error validateBranchDelta(const BranchAuditDelta& a);

}  // namespace tov
