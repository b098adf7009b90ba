/*
 * Checks the alignment of two records, the comparison of saved records with its JSON form, and the
 * list of candidates. Small in-memory archives are built with the fixture helpers, and rows or
 * candidates are flattened to short strings so that a whole result can be compared at once. The
 * cases concentrate on ties, the line cut, missing records and the choice among several audits of
 * one page.
 */
#include "reports/compare.h"

#include <gtest/gtest.h>

#include "reports/review_fixture.h"

namespace tov {
namespace {

using reviewtest::archiveOf;
using reviewtest::branchAudit;
using reviewtest::rec;
using reviewtest::textAudit;
using testing::transcriptURL;

// Rows as "=A -B +C", with ":type" after a line whose type is known.
std::string rowsText(const std::vector<CompareLine>& rows) {
  // A row of kind "same" should hold equal text on both sides. If it does not, "!" and the new
  // text are added, so the mismatch shows up in the comparison instead of being hidden by printing
  // only the old line.
  std::string out;
  for (const CompareLine& r : rows) {
    if (!out.empty()) out += ' ';
    out += r.kind == "same" ? "=" : r.kind == "removed" ? "-" : "+";
    out += r.kind == "added" ? r.current : r.previous;
    if (r.kind == "same" && r.current != r.previous) out += "!" + r.current;
    // A matched row shows the old line's type only. A difference in the new type is not visible in
    // this form and has to be checked on the row itself.
    std::string type = r.kind == "added" ? r.newType : r.oldType;
    if (!type.empty()) out += ":" + type;
  }
  return out;
}

// Each character becomes a line of its own, so this works for single-byte letters only.
std::vector<std::string> letters(std::string s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

TEST(AlignedJPTest, RowsFollowTheLongestCommonSubsequenceRemovingFirstOnTies) {
  struct Case {
    std::string old, current, want;
  } cases[] = {
      {"ABC", "ACD", "=A -B =C +D"},
      {"AB", "BA", "-A =B +A"},
      {"ABC", "", "-A -B -C"},
      {"", "AB", "+A +B"},
      {"AB", "AB", "=A =B"},
      {"AXB", "AYB", "=A -X +Y =B"},
      {"", "", ""},
  };
  // "AXB" against "AYB" shows the tie rule: after A, dropping X or Y leaves the same common rest
  // of one line, so X is removed before Y is added. In "ABC" against "ACD" dropping B keeps C in
  // common, so there is no tie at that point.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.old + " / " + c.current);
    Alignment a = alignedJP(rec(1, "表示中", letters(c.old), false), rec(1, "表示中", letters(c.current), false));
    EXPECT_EQ(rowsText(a.rows), c.want);
    EXPECT_FALSE(a.truncated);
  }
}

TEST(AlignedJPTest, TypesAreKnownOnlyWithOneUtterancePerLine) {
  // In the line texts a "choice:" prefix sets the utterance type and is not part of the line, and
  // lines without it become dialogue. The false argument below gives a record whose line types are
  // unknown.
  Record typed = rec(1, "表示中", {"choice:A", "B"});
  Record untyped = rec(1, "表示中", {"choice:A", "C", "D"}, false);
  EXPECT_EQ(rowsText(alignedJP(typed, untyped).rows), "=A:choice -B:dialogue +C +D");
  // With the untyped record on the old side, the matched A prints no type although the new side
  // knows it. Nothing is in common after A, so both old lines are removed before B is added.
  EXPECT_EQ(rowsText(alignedJP(untyped, typed).rows), "=A -C -D +B:dialogue");
  // The whole row is compared here because rowsText would not show the new type.
  CompareLine same = alignedJP(typed, typed).rows[0];
  EXPECT_EQ(same, (CompareLine{"same", "A", "A", "choice", "choice"}));
}

TEST(AlignedJPTest, EachListIsCutAt350Lines) {
  std::vector<std::string> many, fewer;
  for (int i = 0; i < 400; ++i) many.push_back("行" + std::to_string(i));
  for (int i = 0; i < 10; ++i) fewer.push_back("行" + std::to_string(i));
  Alignment a = alignedJP(rec(1, "表示中", many), rec(1, "表示中", many));
  EXPECT_TRUE(a.truncated);
  // Identical lists of 400 lines give 350 matched rows. Numbering starts at 0, so the last one is
  // 行349.
  ASSERT_EQ(a.rows.size(), 350u);
  EXPECT_EQ(a.rows.back().previous, "行349");
  Alignment b = alignedJP(rec(1, "表示中", fewer), rec(1, "表示中", many));
  EXPECT_TRUE(b.truncated);
  // The 10 shared lines match, and the longer list contributes the other 340 of its first 350
  // lines. Row 10 is therefore the first added one, and truncation is reported although only one
  // side was cut.
  EXPECT_EQ(b.rows.size(), 350u);
  EXPECT_EQ(b.rows[10].kind, "added");
}

class CompareSavedTest : public ::testing::Test {
 protected:
  // 1: base 表示中 and 結果3; 2: base branch "initial" only, collected 表示中;
  // 3: base 結果1 only; 4: 400 lines; 5 not collected.
  void SetUp() override {
    std::vector<std::string> many;
    for (int i = 0; i < 400; ++i) many.push_back("行" + std::to_string(i));
    arc = archiveOf(4, {rec(1, "表示中", {"A", "choice:B", "C"}), rec(1, "結果3", {"三"}), rec(2, "initial", {"偽"}),
                        rec(3, "結果1", {"一"}), rec(4, "初期表示", many)});
    arc->DeltaRecords.push_back(rec(2, "結果1", {"違う"}));
    arc->DeltaRecords.push_back(rec(2, "表示中", {"集"}));
    // Page 1 gets three text rechecks. The oldest has an observation that must lose to the next
    // one, and the newest has none, so the expected observation is the middle one of 2024-01-02.
    arc->TextRechecks.push_back(textAudit(1, "2024-01-01T00:00:00Z", "本文差分・要確認", rec(1, "表示中", {"古い観測"})));
    arc->AddedTextRechecks.push_back(textAudit(1, "2024-01-02T00:00:00Z", "本文差分・要確認",
                                               rec(1, "表示中", {"A", "choice:C", "D"})));
    arc->AddedTextRechecks.push_back(textAudit(1, "2024-01-03T00:00:00Z", "本文一致", std::nullopt));
    arc->AddedTextRechecks.push_back(textAudit(4, "2024-01-03T00:00:00Z", "本文差分", rec(4, "表示中", {"行0"})));
    // 結果30 begins with the text of 結果3, so a prefix match on branch names would mix up the two
    // records.
    arc->AddedBranchAudits.push_back(branchAudit(1, "2024-01-04T00:00:00Z", "全分岐を画面切替で機械確認",
                                                 {rec(1, "結果3", {"三", "新"}), rec(1, "結果30", {"x"})}));
  }
  std::shared_ptr<Archive> arc;
};

TEST_F(CompareSavedTest, RefusesUncollectedURLsAndMalformedBranches) {
  const std::string badURL = "収集済みの有効な本文URLを指定してください";
  const std::string badBranch = "不正な分岐番号";
  // The cases are grouped by the check they hit: first the URL or a null archive, then the branch
  // text. The numbers 0 and 13 lie just outside the accepted range of 1 to 12, and " 結果1" fails
  // because the label must start at the first character.
  struct Case {
    std::string url, branch, want;
    bool noArchive = false;
  } cases[] = {
      {transcriptURL(5), "", badURL},
      {"https://example.org/jp/transcript/1", "", badURL},
      {sourceOrigin() + "/jp/story/1", "", badURL},
      {transcriptURL(1), "", badURL, true},
      {transcriptURL(1), "結果0", badBranch},
      {transcriptURL(1), "結果13", badBranch},
      {transcriptURL(1), "結果", badBranch},
      {transcriptURL(1), "第1", badBranch},
      {transcriptURL(1), "Initial", badBranch},
      {transcriptURL(1), " 結果1", badBranch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.branch);
    auto r = compareSavedRecords(c.noArchive ? nullptr : arc.get(), c.url, c.branch);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// For page 1 the line C is the same text in both records but turns from dialogue into a choice.
// Matched rows are not counted as different, so only the removed B and the added D give
// differentRows 2, and only B gives a choice change. The case for page 4 has 400 old lines and one
// observed line: one row matches and the other 349 of the first 350 are removed, while oldLines
// still reports 400.
TEST_F(CompareSavedTest, StatusesAndCounts) {
  struct Case {
    int page;
    std::string url, branch, status, rows;
    int oldLines = 0, differentRows = 0, choiceChangeRows = 0;
    bool truncated = false;
  } cases[] = {
      // The newest text recheck that holds an observed record; the trailing slash is dropped.
      {1, transcriptURL(1) + "/", "", "ready", "=A:dialogue -B:choice =C:dialogue +D:dialogue", 3, 2, 1},
      {1, transcriptURL(1), "initial", "ready", "=A:dialogue -B:choice =C:dialogue +D:dialogue", 3, 2, 1},
      {1, transcriptURL(1), "結果3", "ready", "=三:dialogue +新:dialogue", 1, 1, 0},
      // Text after the number is not examined, but records must match it exactly.
      {1, transcriptURL(1), "結果3x", "baseline-missing", "", 0},
      {1, transcriptURL(1), "結果1", "baseline-missing", "", 0},
      // A base record spelled "initial" is not the initial display; the collected one is.
      {2, transcriptURL(2), "initial", "observation-missing", "", 1},
      {3, transcriptURL(3), "結果1", "observation-missing", "", 1},
      {3, transcriptURL(3), "initial", "baseline-missing", "", 0},
      {4, transcriptURL(4), "", "ready", "", 400, 349, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.branch);
    auto r = compareSavedRecords(arc.get(), c.url, c.branch);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->url, transcriptURL(c.page));
    // An empty branch in the request is answered with its resolved name, "initial".
    EXPECT_EQ(r->branch, c.branch.empty() ? "initial" : c.branch);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->oldLines, c.oldLines);
    EXPECT_EQ(r->differentRows, c.differentRows);
    EXPECT_EQ(r->choiceChangeRows, c.choiceChangeRows);
    EXPECT_EQ(r->truncated, c.truncated);
    // An empty expectation means that the rows are not checked. The case of page 4 relies on this,
    // as its 350 rows are covered by the counts.
    if (!c.rows.empty()) {
      EXPECT_EQ(rowsText(r->rows), c.rows);
    }
  }
}

TEST_F(CompareSavedTest, AnswersCarryTheKeysOfTheirStatus) {
  auto json = [&](int page, const std::string& branch) {
    JsonWriter w;
    // The result is dereferenced without a check, so this helper is only for pages and branches
    // that the comparison accepts.
    toJson(w, *compareSavedRecords(arc.get(), transcriptURL(page), branch));
    return w.take();
  };
  // The full text fixes the order of the keys as well as their presence. The added row has neither
  // "previous" nor "oldType", since empty values are left out.
  EXPECT_EQ(json(1, "結果3"),
            "{\"url\":\"" + transcriptURL(1) +
                "\",\"branch\":\"結果3\",\"status\":\"ready\",\"at\":\"2024-01-04T00:00:00Z\",\"oldLines\":1,"
                "\"newLines\":2,\"oldChoices\":0,\"newChoices\":0,\"differentRows\":1,\"choiceChangeRows\":0,"
                "\"truncated\":false,\"rows\":[{\"kind\":\"same\",\"previous\":\"三\",\"current\":\"三\",\"oldType\":"
                "\"dialogue\",\"newType\":\"dialogue\"},{\"kind\":\"added\",\"current\":\"新\",\"newType\":\"dialogue\"}],"
                "\"note\":\"同じURL・同じ分岐の保存観測だけを比較。追加／欠落は表示差を示し、ゲーム正本との同一性や取得漏れを断定しません。\"}");
  // Without an observation, the old line count is the only figure given. The next case has no old
  // record either, so that count is missing there too.
  EXPECT_EQ(json(3, "結果1"), "{\"url\":\"" + transcriptURL(3) +
                                  "\",\"branch\":\"結果1\",\"status\":\"observation-missing\",\"oldLines\":1,\"rows\":[],"
                                  "\"note\":\"再確認時の本文観測記録がまだありません。原文は保持しています。\"}");
  EXPECT_EQ(json(3, ""), "{\"url\":\"" + transcriptURL(3) +
                             "\",\"branch\":\"initial\",\"status\":\"baseline-missing\",\"rows\":[],"
                             "\"note\":\"旧本文の同じ分岐に比較元がありません。異なる結果本文で代用しません。\"}");
  auto initial = compareSavedRecords(arc.get(), transcriptURL(1), "");
  // The recheck of 2024-01-03 holds no record, so the time belongs to the audit that supplied the
  // observation and not to the latest audit.
  EXPECT_EQ(initial->at, "2024-01-02T00:00:00Z");
  // The old choice is B and the new one is C. The equal totals show that these numbers count
  // choices on each side and not changes.
  EXPECT_EQ(initial->oldChoices, 1);
  EXPECT_EQ(initial->newChoices, 1);
}

TEST(CompareCandidatesTest, LatestAuditPerPageAndBranchNewestFirst) {
  auto arc = archiveOf(4, {rec(2, "結果2", {"消える行", "残る"})}, {3});
  EXPECT_TRUE(compareCandidates(nullptr).empty());
  // The audits of page 1 carry no records, so its candidate falls back to 結果1. For page 2 the
  // legacy 結果2 has a line that the audited 結果2 lacks, so that branch is chosen although 結果1 comes
  // first.
  arc->BranchAudits = {
      branchAudit(1, "2024-01-01T00:00:00Z", "抽出差分・要確認"),
      branchAudit(1, "2024-01-05T00:00:00Z", "全分岐を画面切替で機械確認"),  // raises nothing
      // The outcome whose legacy record lost a line wins over the first record.
      branchAudit(2, "2024-01-02T00:00:00Z", "差分あり", {rec(2, "結果1", {"一"}), rec(2, "結果2", {"残る"})}),
  };
  // The last audit here names only 結果1 of page 2, which is another key than 結果2, so page 2 ends up
  // with two candidates.
  arc->AddedBranchAudits = {
      branchAudit(1, "2024-01-03T00:00:00Z", "再確認・要確認"),  // replaces the first audit of page 1
      branchAudit(3, "2024-01-03T12:00:00Z", "差分", {rec(3, "結果4", {"四"})}),
      branchAudit(2, "2024-01-01T00:00:00Z", "差分", {rec(2, "結果1", {"一"})}),
  };
  arc->TextRechecks = {textAudit(4, "2024-01-04T00:00:00Z", "本文差分・要確認", std::nullopt)};
  // This is the newest audit of the set, but its status asks for nothing, so no initial candidate
  // appears for page 2.
  arc->AddedTextRechecks = {textAudit(2, "2024-01-06T00:00:00Z", "本文一致", std::nullopt)};
  std::string got;
  for (const CompareCandidate& c : compareCandidates(arc.get())) {
    got += c.url.substr(c.url.rfind('/') + 1) + " " + c.title + " " + c.branch + " " + c.status + " " + c.at + "\n";
  }
  // Page 3 has an empty title, which leaves two spaces in its line. The other lines run from
  // newest to oldest across both kinds of audit, so the text recheck of page 4 comes first.
  EXPECT_EQ(got,
            "4 題4 initial 本文差分・要確認 2024-01-04T00:00:00Z\n"
            "3  結果4 差分 2024-01-03T12:00:00Z\n"
            "1 題1 結果1 再確認・要確認 2024-01-03T00:00:00Z\n"
            "2 題2 結果2 差分あり 2024-01-02T00:00:00Z\n"
            "2 題2 結果1 差分 2024-01-01T00:00:00Z\n");
}

}  // namespace
}  // namespace tov
