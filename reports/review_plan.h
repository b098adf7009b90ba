// The review plan: which saved pages a recheck of a mode would take up, in
// what order and why, and how every saved page stands by its branch audits.
// A pure read of the archive; callers hold at least the server's read lock.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "archive/recheck_eligibility.h"
#include "core/json_writer.h"
#include "core/result.h"

namespace tov {

// The number of items a plan lists when no valid limit is asked for.
inline constexpr int kDefaultPlanLimit = 25;

struct ReviewPlan {
  std::string mode;
  size_t pending = 0;                   // candidates before the limit
  std::vector<ReviewCandidate> items;   // the first `limit` in plan order
  std::map<std::string, int64_t> coverage;  // every evidence class → saved URLs in it (savedCoverage)
};

// The plan of `mode` ("branch", "text" or "combined"; empty means "branch"):
// the recheck's candidates, most urgent first (equal scores in eligibility
// order), at most `limit` of them (1–100; any other limit lists 25). Fails on
// another mode. Without an archive: no candidates and zero coverage.
Result<ReviewPlan> reviewPlan(const Archive* arc, std::string_view mode, int limit);

// The plan limit of a query text (empty when absent): the decimal integer at
// its start; an unreadable text or one outside 1–100 gives kDefaultPlanLimit.
int planLimit(std::string_view text);

void toJson(JsonWriter& w, const ReviewPlan& p);

}  // namespace tov
