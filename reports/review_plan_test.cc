/*
 * Checks the limit parser, the refusals of reviewPlan and its JSON, and then the order of
 * candidates in each mode. The first two tests need no archive. The order test loads one small
 * document, adds audits to its lists in place and compares each plan as a short "page:score" text,
 * so one expected string covers choice, order and scores.
 */
#include "reports/review_plan.h"

#include <gtest/gtest.h>

#include "reports/review_fixture.h"

namespace tov {
namespace {

using reviewtest::archiveOf;
using reviewtest::branchAudit;
using reviewtest::rec;
using reviewtest::textAudit;
using testing::transcriptURL;

// Spelled out again here instead of shared with the code, so a changed wording of the JSON note
// fails the test.
const std::string kNote =
    "ローカル保存済み記録だけを判定。順位は候補リストの順序に反映され、データやネットワークには変更なし。"
    "再確認済みのURLを無制限に巡回しません。";

// Both ends of the range, 1 and 100, are kept, while 0 and 101 fall back. The last text does not
// fit int64_t, so it covers the overflow path and not the range test.
TEST(PlanLimitTest, ReadsTheLeadingNumberAndFallsBackTo25) {
  struct Case {
    const char* text;  // empty: absent
    int want;
  } cases[] = {{"", 25}, {"+4", 4}, {"0", 25},    {"101", 25}, {"abc", 25}, {"-1", 25},
               {"1", 1},      {"7", 7},  {"7abc", 7},  {" 3", 3},   {"100", 100}, {"99999999999999999999", 25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(planLimit(c.text), c.want);
  }
}

TEST(ReviewPlanTest, RefusesUnknownModesAndAnswersWithoutArchive) {
  // The mode is compared exactly: a capital letter or a trailing space is enough for a refusal,
  // with or without an archive.
  for (const char* mode : {"Branch", "all", "text "}) {
    SCOPED_TRACE(mode);
    auto plan = reviewPlan(nullptr, mode, 25);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().message(), "対象モードが不正です");
  }
  auto plan = reviewPlan(nullptr, "", 25);
  ASSERT_TRUE(plan.ok());
  JsonWriter w;
  toJson(w, *plan);
  EXPECT_EQ(w.str(),
            "{\"mode\":\"branch\",\"pending\":0,\"items\":[],\"coverage\":{\"content-diff\":0,\"control-issue\":0,"
            "\"no-visible-controls\":0,\"single-control\":0,\"unexamined\":0,\"verified\":0},\"note\":\"" +
                kNote + "\"}");
}

// Six collected pages, page 6 not queued:
//  1, 5 no branch audits          3 one outcome button seen (single-control)
//  2 two legacy outcomes          4 verified, and rechecked by the new parser
//  5 text recheck lost lines
class ReviewPlanOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    arc = archiveOf(6, {rec(2, "結果1", {"一"}), rec(2, "結果2", {"二"})}, {6});
    BranchAuditDelta single = branchAudit(3, "2024-01-01T00:00:00Z", "分岐未検証");
    single.expectedOutcomes = {1};
    single.note = "結果ボタンが1件のみです。";
    arc->AddedBranchAudits = {single, branchAudit(4, "2024-01-01T00:00:00Z", "全分岐を画面切替で機械確認")};
    TextRecheckAudit fewer = textAudit(5, "2024-01-01T00:00:00Z", "本文差分・要確認", rec(5, "表示中", {"一"}));
    fewer.originalLines = 3;
    fewer.observedLines = 1;
    // The copy keeps the line counts 3 and 1; only the page URL and the parser version are
    // changed.
    TextRecheckAudit newParser = fewer;
    newParser.url = transcriptURL(4);
    newParser.parserVersion = "desktop-0.3.3-combined-choice";
    arc->AddedTextRechecks = {fewer, newParser};
  }
  std::shared_ptr<Archive> arc;
};

// Page 6, collected but not queued, is in no expected list, yet coverage counts it: pages 1, 2, 5
// and 6 are the four unexamined ones. Limit 2 cuts the items but leaves pending at 4; limits 0 and
// 101 are replaced by 25, so all four candidates appear.
TEST_F(ReviewPlanOrderTest, OrdersEachModeByScoreKeepingQueueOrderOnTies) {
  struct Case {
    std::string mode;
    int limit;
    size_t pending;
    std::string want;  // "page:score" of each item
  } cases[] = {
      {"", 25, 4, "2:10 3:32 1:40 5:40"},
      {"branch", 2, 4, "2:10 3:32"},
      {"branch", 0, 4, "2:10 3:32 1:40 5:40"},
      {"text", 101, 4, "5:0 1:40 2:40 3:40"},
      {"combined", 25, 3, "4:5 5:5 2:20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + std::to_string(c.limit));
    auto plan = reviewPlan(arc.get(), c.mode, c.limit);
    ASSERT_TRUE(plan.ok());
    EXPECT_EQ(plan->mode, c.mode.empty() ? "branch" : c.mode);
    EXPECT_EQ(plan->pending, c.pending);
    std::string got;
    for (const ReviewCandidate& item : plan->items) {
      // The page number is the part of the URL after its last slash.
      got += (got.empty() ? "" : " ") + item.URL.substr(item.URL.rfind('/') + 1) + ":" + std::to_string(item.Score);
    }
    EXPECT_EQ(got, c.want);
    // Every saved page counts, candidate or not.
    EXPECT_EQ(plan->coverage, (std::map<std::string, int64_t>{{"content-diff", 0},
                                                              {"control-issue", 0},
                                                              {"no-visible-controls", 0},
                                                              {"single-control", 1},
                                                              {"unexamined", 4},
                                                              {"verified", 1}}));
  }
}

}  // namespace
}  // namespace tov
