/*
 * Checks the difference profiles at three levels: single comparisons and parameters, the choice of
 * the old record, and whole reports over small archives built by hand. Expected values are compact
 * texts made by helpers, so one string comparison covers category, counts, title, status and
 * order. The final test takes the plain walk as the reference and requires the kept index, and
 * likewise the review plan, to produce the same JSON after each change to a generated archive.
 */
#include "reports/diff_profile.h"

#include <gtest/gtest.h>

#include "archive/recheck_index.h"
#include "archive/testing/review_archive.h"
#include "reports/review_fixture.h"
#include "reports/review_plan.h"

namespace tov {
namespace {

using reviewtest::archiveOf;
using reviewtest::branchAudit;
using reviewtest::rec;
using reviewtest::textAudit;
using testing::transcriptURL;

// Writes the five counters as digits without separators, which stays readable only while each is
// below 10: "mixed 11000" is one choice and one dialogue row.
std::string counters(const DiffProfile& p) {
  return p.category + " " + std::to_string(p.choice) + std::to_string(p.dialogue) + std::to_string(p.narration) +
         std::to_string(p.system) + std::to_string(p.unknown);
}

TEST(DiffProfileTest, EachDifferingRowCountsOnceUnderItsFirstMatchingKind) {
  // All 351 lines match on both sides, so no counter rises and the category can come only from the
  // cut.
  std::vector<std::string> many(351, "行");
  // A prefix such as "choice:" sets the type of a line, and a line without one counts as dialogue
  // unless false leaves the types out. A changed choice makes two rows, the old line and the new
  // one, so B against C gives 20000. In the case of every other kind, five unlike lines give 2
  // narration, 2 system and 1 unknown.
  struct Case {
    const char* name;
    Record old, current;
    std::string want;  // category and the counters choice, dialogue, narration, system, unknown
    std::string label;
  } cases[] = {
      {"identical", rec(1, "結果1", {"choice:A", "B"}), rec(1, "結果1", {"choice:A", "B"}), "same 00000", "保存本文が一致"},
      {"choices only", rec(1, "結果1", {"A", "choice:B"}), rec(1, "結果1", {"A", "choice:C"}), "choice 20000",
       "選択肢候補のみ差分"},
      {"choice and dialogue", rec(1, "結果1", {"choice:B"}), rec(1, "結果1", {"C"}), "mixed 11000",
       "選択肢と他本文の複合差分"},
      {"every other kind", rec(1, "結果1", {"monologue:A", "unattributed:B", "system:C"}),
       rec(1, "結果1", {"notification:D", "title:E"}), "speech 00221", "会話・地の文等の差分"},
      {"no types known", rec(1, "結果1", {"choice:A", "B"}, false), rec(1, "結果1", {"choice:C", "D"}, false),
       "speech 00004", "会話・地の文等の差分"},
      {"cut at 350", rec(1, "結果1", many), rec(1, "結果1", many), "truncated 00000", "比較範囲超過・要確認"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiffProfile p = diffProfile("2024-01-01T00:00:00Z", c.old, c.current);
    EXPECT_EQ(counters(p), c.want);
    EXPECT_EQ(p.label, c.label);
    EXPECT_EQ(p.truncated, c.want.starts_with("truncated"));
  }
}

TEST(DiffProfileTest, DisplayWarningNamesTheConditionOfEachSide) {
  Record observed = rec(1, "表示中", {"A"});
  observed.displayContext = DisplayObservation{"unconfigured-warning-visible", true, 0, "e"};
  observed.text = "Your current preferences is not configured";  // the observation wins over the text
  Record warned = rec(1, "表示中", {"A"});
  warned.text = "前\nYour current preferences is not configured\nJP\nA";
  Record plain = rec(1, "表示中", {"A"});
  plain.text = "JP\nA";
  // With no page text there is nothing to read a notice from, hence "unknown"; text that lacks the
  // notice gives "not-observed" instead.
  Record bare = rec(1, "表示中", {"A"});
  struct Case {
    const char* name;
    const Record& record;
    std::string want;
  } cases[] = {
      {"observed", observed, "unconfigured-warning-visible"},
      {"notice in text", warned, "unconfigured-warning-visible (履歴本文より照合)"},
      {"plain text", plain, "not-observed (履歴本文より照合)"},
      {"no text", bare, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(displayWarningFor(c.record), c.want);
  }
  EXPECT_EQ(diffProfile("t", bare, observed).displayWarning, "旧: unknown / 新: unconfigured-warning-visible");
}

TEST(DiffProfileTest, CategoryAndLimitParameters) {
  for (const char* ok : {"", "all", "same", "mixed", "choice", "speech", "truncated", "no-baseline"}) {
    EXPECT_TRUE(validDiffCategory(ok)) << ok;
  }
  // The null archive shows that the refusal comes from the category check, which also
  // distinguishes upper and lower case.
  auto refused = allDiffProfiles(nullptr, 125, "Same");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "不正な差分分類です");
  // Both ends of the range, 1 and 250, are kept, while 0 and 251 fall back to 125.
  struct Case {
    const char* text;
    int want;
  } cases[] = {{"", 125}, {"+9", 9}, {"0", 125}, {"300", 125}, {"251", 125}, {"1", 1},
               {"250", 250},   {"7x", 125}, {"x", 125}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(profileLimit(c.text), c.want);
  }
}

TEST(BaselineIndexTest, FirstDecodableRecordOfEachKeyWins) {
  auto arc = archiveOf(2, {});
  // Its branch can be read, so it is filed first under 結果1, but `utterances` is a number and the
  // record does not decode; the lookup has to move on to 良.
  static const std::string bad =
      testing::obj({{"url", transcriptURL(1)}, {"branch", "結果1"}, {"jpLines", testing::arr({"壊"})}, {"utterances", 5}})
          .str();
  static const std::string good = recordJson(rec(1, "結果1", {"良"}));
  // A record whose branch is literally "initial" is not filed, so page 1 gets its initial text
  // from the collected record 集.
  static const std::string spelled = recordJson(rec(1, "initial", {"名"}));
  static const std::string other = recordJson(rec(2, "初期表示", {"二"}));
  arc->Records = {bad, good, spelled, other};
  arc->RecordURLs = {transcriptURL(1), transcriptURL(1), transcriptURL(1), transcriptURL(2)};
  // The collected initial record of page 2 loses to the document record 二, and the collected 結果1
  // is never filed.
  arc->DeltaRecords = {rec(1, "結果1", {"集一"}), rec(1, "表示中", {"集"}), rec(2, "表示中", {"集二"})};
  const std::string one = transcriptURL(1), two = transcriptURL(2);
  std::unordered_set<std::string_view> all{one, two}, second{two};
  struct Case {
    const std::unordered_set<std::string_view>* only;
    int page;
    std::string branch, want;  // the first JP line, or "-" for none
  } cases[] = {
      {&all, 1, "結果1", "良"}, {&all, 1, "initial", "集"}, {&all, 2, "initial", "二"},
      {&all, 1, "結果2", "-"},  {&second, 1, "結果1", "-"}, {nullptr, 2, "initial", "二"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.page) + " " + c.branch);
    // The page filter is fixed at construction, so each case builds its own index.
    BaselineIndex index(arc.get(), c.only);
    std::optional<Record> r = index.find(transcriptURL(c.page), c.branch);
    EXPECT_EQ(r ? r->jpLines[0] : "-", c.want);
  }
}

// 1: base initial, 結果1 and 結果2 (結果2 without an event); audited twice.
// 2: its latest text recheck holds no observed record.
// 3: initial only from the collection log, without an event.  4: no old record.
class AllDiffProfilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Record untitled = rec(1, "結果2", {"choice:選ぶ", "二"});
    // An old record without an event makes the report take the title 新題 from the observation.
    untitled.event = "";
    arc = archiveOf(4, {rec(1, "表示中", {"A"}), rec(1, "結果1", {"一"}), untitled, rec(2, "初期表示", {"B"})});
    Record collected = rec(3, "表示中", {"C"});
    collected.event = "";
    arc->DeltaRecords.push_back(collected);
    Record renamed = rec(1, "結果2", {"choice:選択", "二"});
    renamed.event = "新題";
    // Superseded by the added audit of the same page; if it were used, 結果1 would be listed as
    // differing.
    arc->BranchAudits = {branchAudit(1, "2024-01-01T00:00:00Z", "抽出差分", {rec(1, "結果1", {"違う"})})};
    arc->AddedBranchAudits = {branchAudit(1, "2024-01-03T00:00:00Z", "全分岐を画面切替で機械確認",
                                          {rec(1, "表示中", {"A"}), rec(1, "結果1", {"一"}), renamed,
                                           rec(1, "結果5", {"五"})})};
    // The recheck of page 2 here has an observation but is older than the added one, which has
    // none, so page 2 is absent from the report.
    arc->TextRechecks = {textAudit(2, "2024-01-01T00:00:00Z", "本文差分", rec(2, "表示中", {"X"})),
                         textAudit(3, "2024-01-02T00:00:00Z", "本文差分", rec(3, "表示中", {"C", "D"}))};
    arc->AddedTextRechecks = {textAudit(2, "2024-01-02T00:00:00Z", "本文一致", std::nullopt),
                              textAudit(4, "2024-01-02T00:00:00Z", "比較元なし", rec(4, "表示中", {"E"}))};
  }
  // Gives one line per profile, starting with the page number, which is whatever follows the last
  // slash of the URL.
  std::string listing(const DiffReport& r) {
    std::string out;
    for (const DiffProfile& p : r.items) {
      out += p.url.substr(p.url.rfind('/') + 1) + " " + p.branch + " " + counters(p) + " [" + p.title + "] " +
             p.status + " " + p.at + " " + std::to_string(p.oldLines) + "/" + std::to_string(p.newLines) + "\n";
    }
    return out;
  }
  std::shared_ptr<Archive> arc;
};

TEST_F(AllDiffProfilesTest, LatestAuditsNewestFirstThenByURL) {
  auto all = allDiffProfiles(arc.get(), 125, "all");
  ASSERT_TRUE(all.ok());
  // Page 1 has the newest time and keeps its audit's record order, without the 表示中 record, which
  // is no outcome branch. Pages 3 and 4 share a time and follow by URL. On page 3 line C matches
  // and D is new, hence one dialogue row; its title stays empty because a text recheck does not
  // fill it from the observation.
  EXPECT_EQ(listing(*all),
            "1 結果1 same 00000 [話1] 全分岐を画面切替で機械確認 2024-01-03T00:00:00Z 1/1\n"
            "1 結果2 choice 20000 [新題] 全分岐を画面切替で機械確認 2024-01-03T00:00:00Z 2/2\n"
            "1 結果5 no-baseline 00000 [話1] 全分岐を画面切替で機械確認 2024-01-03T00:00:00Z 0/0\n"
            "3 initial speech 01000 [] 本文差分 2024-01-02T00:00:00Z 1/2\n"
            "4 initial no-baseline 00000 [話4] 比較元なし 2024-01-02T00:00:00Z 0/0\n");
  EXPECT_EQ(all->total, 5);
  const std::map<std::string, int64_t> categories{{"choice", 1}, {"no-baseline", 2}, {"same", 1}, {"speech", 1}};
  EXPECT_EQ(all->categories, categories);
  EXPECT_EQ(all->items[2].label, "同じ分岐の旧本文なし（比較対象外）");
  EXPECT_EQ(all->items[4].label, "初期表示の旧本文なし（比較対象外）");
  EXPECT_EQ(all->items[2].displayWarning, "");

  // Limit 1 cuts the list, yet the total is 2 and the categories still describe all five profiles.
  auto filtered = allDiffProfiles(arc.get(), 1, "no-baseline");
  ASSERT_TRUE(filtered.ok());
  EXPECT_EQ(listing(*filtered), "1 結果5 no-baseline 00000 [話1] 全分岐を画面切替で機械確認 2024-01-03T00:00:00Z 0/0\n");
  EXPECT_EQ(filtered->total, 2);
  EXPECT_EQ(filtered->categories, categories);
}

TEST_F(AllDiffProfilesTest, LimitsAndTheAnswerWithoutArchive) {
  // These 130 pages have no old record but still give one profile each, so with the fixture's five
  // the total is 135, more than the default limit.
  for (int i = 0; i < 130; ++i) {
    arc->AddedTextRechecks.push_back(textAudit(1000 + i, "2023-01-01T00:00:00Z", "本文差分", rec(1000 + i, "表示中", {"E"})));
  }
  struct Case {
    int limit;
    size_t want;
  } cases[] = {{0, 125}, {300, 125}, {250, 135}, {3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    auto r = allDiffProfiles(arc.get(), c.limit, "");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->items.size(), c.want);
    EXPECT_EQ(r->total, 135);
  }
  JsonWriter w;
  toJson(w, *allDiffProfiles(nullptr, 125, ""));
  EXPECT_EQ(w.str(), "{\"items\":[],\"total\":0,\"categories\":{}}");
}

// Turns a refusal into its message, so that both functions can also be compared on a filter they
// reject.
std::string json(const Result<DiffReport>& r) {
  if (!r.ok()) return r.error().message();
  JsonWriter w;
  toJson(w, *r);
  return w.take();
}

std::string json(const Result<ReviewPlan>& r) {
  if (!r.ok()) return r.error().message();
  JsonWriter w;
  toJson(w, *r);
  return w.take();
}

// The kept profiles and the plan answer what the plain walks answer, after
// every kind of change.
TEST(ReviewCachesTest, AnswerAsThePlainWalksAfterEveryChange) {
  testing::ReviewArchive generated(120, 9);
  // Remembers the largest report seen, so the test cannot pass on archives that yield few or no
  // profiles.
  size_t profiled = 0;
  generated.walkChanges([&](const Archive* arc, const std::string& what) {
    SCOPED_TRACE(what);
    for (const char* category : {"", "all", "same", "speech", "no-baseline", "bogus"}) {
      for (int limit : {1, 125, 250}) {
        SCOPED_TRACE(std::string(category) + " limit " + std::to_string(limit));
        Result<DiffReport> want = allDiffProfiles(arc, limit, category);
        EXPECT_EQ(json(indexedDiffProfiles(arc, limit, category)), json(want));
        if (want.ok()) profiled = std::max(profiled, static_cast<size_t>(want->total));
      }
    }
    for (const char* mode : {"branch", "text", "combined"}) {
      for (int limit : {1, 100}) {
        SCOPED_TRACE(std::string(mode) + " limit " + std::to_string(limit));
        // The reference plan is put together from the saved coverage and the candidate list, and
        // must agree with reviewPlan down to the order of its items.
        ReviewPlan plain;
        plain.mode = mode;
        plain.coverage = savedCoverage(arc);
        EligibleList list = recheckCandidates(arc, mode, static_cast<size_t>(limit));
        plain.pending = list.total;
        for (EligiblePage& p : list.pages) plain.items.push_back(std::move(p.candidate));
        EXPECT_EQ(json(reviewPlan(arc, mode, limit)), json(Result<ReviewPlan>(std::move(plain))));
      }
    }
  });
  EXPECT_GT(profiled, 40u);  // the generated archive gives profiles of several kinds
}

}  // namespace
}  // namespace tov
