/*
 * Builds a bounded recheck list from the archive's recheck index and writes it as one JSON object.
 * Query text passes through planLimit, the resulting limit and the mode go to reviewPlan, and
 * toJson reads only the finished plan, so it needs no access to the archive.
 */
#include "reports/review_plan.h"

#include <charconv>

#include "archive/recheck_index.h"

namespace tov {

int planLimit(std::string_view s) {
  // Leading spaces are skipped and anything after the number is ignored.
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  // std::from_chars takes neither leading blanks nor a plus sign, so both are removed first. "+4"
  // gives 4, "7abc" gives 7, and a value too big for int64_t comes back as an error and so as the
  // default.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || v < 1 || v > 100) return kDefaultPlanLimit;
  return static_cast<int>(v);
}

Result<ReviewPlan> reviewPlan(const Archive* arc, std::string_view mode, int limit) {
  if (mode.empty()) mode = "branch";
  if (mode != "branch" && mode != "text" && mode != "combined") return Error::msg("対象モードが不正です");
  if (limit < 1 || limit > 100) limit = kDefaultPlanLimit;
  ReviewPlan plan;
  plan.mode = std::string(mode);
  // Coverage is taken before the null check so that a plan without an archive still lists its
  // classes, with zero counts.
  plan.coverage = indexedCoverage(arc);
  if (!arc) return plan;
  // The eligibility list is already in plan order: by score, ties in its own order.
  EligibleList eligible = indexedCandidates(arc, mode, static_cast<size_t>(limit));
  plan.pending = eligible.total;
  for (EligiblePage& p : eligible.pages) plan.items.push_back(std::move(p.candidate));
  return plan;
}

void toJson(JsonWriter& w, const ReviewPlan& p) {
  w.beginObject().field("mode", p.mode).field("pending", static_cast<int64_t>(p.pending)).key("items").beginArray();
  for (const ReviewCandidate& c : p.items) toJson(w, c);
  w.endArray().key("coverage").beginObject();
  for (const auto& [status, n] : p.coverage) w.field(status, n);
  w.endObject()
      .field("note",
             "ローカル保存済み記録だけを判定。順位は候補リストの順序に反映され、データやネットワークには変更なし。"
             "再確認済みのURLを無制限に巡回しません。")
      .endObject();
}

}  // namespace tov
