// Which saved pages a recheck should visit and in what order, and how each
// saved page stands by its branch audits. Pure reads of the in-memory
// archive: callers hold at least the server's read lock, and every call
// recomputes from the archive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "core/json_writer.h"

namespace tov {

// The marks the rechecks leave: in a branch audit's note, and as a text
// recheck audit's parser version.
inline constexpr std::string_view kBranchBatchMark = "再確認バッチv0.2.5";
inline constexpr std::string_view kCombinedMark = "統合再確認v0.3.3";
inline constexpr std::string_view kTextRecheckParser = "desktop-0.2.6-choice";
inline constexpr std::string_view kCombinedRecheckParser = "desktop-0.3.3-combined-choice";

// The branch-audit standing of one saved page.
struct ReviewCoverage {
  std::string Status;  // verified, content-diff, no-visible-controls, single-control, control-issue, unexamined
  std::string Label;
  std::string Reason;
  int Expected = 0;
  int Captured = 0;
  std::string AuditedAt;  // omitted when empty

  bool operator==(const ReviewCoverage&) const = default;
};

// One scored page; lower scores are more urgent.
struct ReviewCandidate {
  std::string URL;  // canonical
  std::string Title;
  std::string Priority;  // "最優先", "高", "通常" or "低"
  int Score = 0;
  std::string Reason;
  ReviewCoverage Coverage;

  bool operator==(const ReviewCandidate&) const = default;
};

void toJson(JsonWriter& w, const ReviewCoverage& c);
void toJson(JsonWriter& w, const ReviewCandidate& c);

// What the rules read about one page: its branch audits and text rechecks
// (the document's first, then the added ones, each in stored order) and the
// outcome numbers of its legacy branch records (1–12). Points into the
// archive; valid while the lock is held.
struct PageAudits {
  std::vector<const BranchAuditDelta*> branch;
  std::vector<const TextRecheckAudit*> text;
  uint16_t legacyOutcomes = 0;  // bit n for outcome n

  // The legacy outcome numbers, ascending.
  std::vector<int> legacyNumbers() const;
  int legacyCount() const;
};

// PageAudits of one page, found by scanning the archive's lists.
PageAudits pageAudits(const Archive* arc, std::string_view canonical);

// PageAudits of every page, built in one pass over the audit lists and the
// legacy index, so a walk over the queue does not scan them once per page.
// Keys are views into the archive; valid while the lock is held.
class AuditIndex {
 public:
  explicit AuditIndex(const Archive* arc);
  // The page's audits; an empty set for a page without any.
  const PageAudits& page(std::string_view canonical) const;

 private:
  PageAudits& add(std::string_view canonical);
  const PageAudits* find(std::string_view canonical, size_t hash) const;

  std::vector<PageAudits> pages_;
  std::vector<std::string_view> keys_;  // URL of each page
  // Open addressing over a power-of-two table: page number + 1 (0 when empty)
  // and the high bits of the URL's hash, so a probe that misses rarely reads
  // a URL. Small enough to stay in cache while the queue is walked.
  struct Slot {
    uint32_t page = 0;
    uint32_t tag = 0;
  };
  std::vector<Slot> slots_;
};

// The class of the latest branch audit (the last of `p.branch`).
ReviewCoverage classifyBranchEvidence(const PageAudits& p);
ReviewCoverage classifyBranchEvidence(const Archive* arc, std::string_view canonical);
// The outcome numbers of the page's legacy branch records.
std::vector<int> branchLegacyNumbers(const Archive* arc, std::string_view canonical);
// Some audit that claims every branch holds a record of outcome N that does
// not show every line of the page's legacy record of N.
bool branchHasLegacyOmissions(const Archive* arc, std::string_view canonical);
// Some branch audit of the page was made by the branch recheck batch.
bool auditedByBatch(const Archive* arc, std::string_view canonical);
// The page has both audits of a combined recheck.
bool combinedAudited(const Archive* arc, std::string_view canonical);
// The page is collected and one of the combined recheck's review rules holds.
bool combinedReviewNeeded(const Archive* arc, std::string_view canonical);

// The score of a page for the combined recheck.
ReviewCandidate combinedPriority(const Archive* arc, std::string_view title, std::string_view url);
// The score of a page for the text recheck ("text") or the branch recheck
// (any other mode).
ReviewCandidate reviewPriority(const Archive* arc, std::string_view title, std::string_view url,
                               std::string_view mode);

// One page a recheck of a mode would take: the queue item as stored, and its score.
struct EligiblePage {
  Item item;
  ReviewCandidate candidate;
};
// The collected queue items due for a recheck of `mode` ("branch", "text",
// "combined"; any other mode: none), most urgent first, equal scores in queue
// order. A URL queued twice is listed twice. `total` counts them all;
// `pages` holds the first `limit`.
struct EligibleList {
  size_t total = 0;
  std::vector<EligiblePage> pages;
};
EligibleList recheckCandidates(const Archive* arc, std::string_view mode, size_t limit = SIZE_MAX);
// The items of the first `limit` of recheckCandidates.
std::vector<Item> recheckEligible(const Archive* arc, std::string_view mode, size_t limit = SIZE_MAX);

// A collected page's standing in the three modes, in the order "branch",
// "text", "combined": its score when the mode takes it, else -1; and whether
// its legacy record holds more than one outcome. What the lists and the
// counts read of one page.
struct PageStanding {
  int8_t score[3] = {-1, -1, -1};
  bool knownChoices = false;
  bool operator==(const PageStanding&) const = default;
};
PageStanding pageStanding(const Archive* arc, std::string_view canonical, const PageAudits& p);
// The position of a mode in PageStanding::score; -1 for any other text.
int recheckModeIndex(std::string_view mode);
// The candidate of a page for the mode at `modeIndex`, as the lists show it.
ReviewCandidate pageCandidate(const Archive* arc, std::string_view canonical, const PageAudits& p, int modeIndex,
                              std::string_view title);

// The figures of GET /api/recheck/counts.
struct RecheckCounts {
  int64_t branchPending = 0;
  int64_t textPending = 0;
  int64_t combinedPending = 0;
  int64_t branchKnownChoices = 0;  // branch list items with more than one legacy outcome number
  int64_t completed = 0;           // collected pages
};
RecheckCounts recheckCounts(const Archive* arc);
void toJson(JsonWriter& w, const RecheckCounts& c);

}  // namespace tov
