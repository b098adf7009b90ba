/*
 * Runs the recheck rules over a small archive built in memory and pins their lists, scores,
 * reasons and counts to exact values. Small builders make records and audits, and a sample builder
 * loads a document holding some of them, then applies the rest as added audits, so both storage
 * places are read. Most tests build their own copy of that sample, which lets one of them add an
 * audit without disturbing the others. The evidence-class test instead hands audits straight to
 * the classifier. Page numbers tie everything together: a page's URL, title and audit date all
 * derive from its number.
 */
#include "archive/recheck_eligibility.h"

#include <gtest/gtest.h>

#include "archive/audit_log.h"
#include "archive/load_archive.h"
#include "archive/testing/archive_doc.h"

namespace tov {
namespace {

using testing::transcriptURL;

// The status of an audit that claims every branch. The classifier gives it "verified", and only
// under such a claim can a missing legacy line count as an omission.
const char* kAll = "全分岐を画面切替で機械確認";

Record rec(int page, const std::string& branch, std::vector<std::string> lines, const std::string& version = "ext-1") {
  Record r;
  r.url = transcriptURL(page);
  r.branch = branch;
  r.parseVersion = version;
  // Each line is copied into an utterance here, so this loop has to run before the next statement
  // moves the whole vector away.
  for (auto& l : lines) r.utterances.push_back({"dialogue", std::nullopt, l, ""});
  r.jpLines = List<std::string>(std::move(lines));
  return r;
}

// The date comes from the page number: page 6 gives 6 % 9 + 1 = 7, so 2024-05-07. Two audits of
// the same page therefore share one timestamp, and which of them is the latest rests on their
// stored order.
BranchAuditDelta branch(int page, const std::string& status, List<int> expected, const std::string& note,
                        List<Record> records = {}) {
  BranchAuditDelta a{transcriptURL(page),
                     "2024-05-0" + std::to_string(page % 9 + 1) + "T00:00:00Z",
                     status,
                     expected,
                     {},
                     note,
                     records};
  // Captured outcomes are read from the branch names, so "結果2" yields 2. Every record passed in
  // must be named 結果 followed by a number, since std::stoi throws when no digits follow.
  for (const Record& r : records) a.capturedOutcomes.push_back(std::stoi(r.branch.substr(std::string("結果").size())));
  return a;
}

TextRecheckAudit text(int page, const std::string& status, const std::string& parser, int original, int observed) {
  TextRecheckAudit a;
  a.url = transcriptURL(page);
  a.at = "t";
  a.status = status;
  a.originalLines = original;
  a.observedLines = observed;
  // Only a recheck that did not match carries the observed record; a matching one leaves it unset.
  if (status != "本文一致") a.observed = rec(page, "表示中", {"観測"}, "desktop-x");
  a.parserVersion = parser;
  return a;
}

// Thirteen pages, queued 1..13 and page 1 again; all but 12 collected.
//  1 no audits; legacy keys 結果0 and 結果13 only      8 document audit 一部取得, then an added 抽出差分
//  2 legacy 結果1, 結果2; no audits                     9 text diff with fewer lines, no parser version
//  3 verified audit that misses a legacy line           10 the same from the new parser
//  4 verified, legacy-clean; text match                 11 combined recheck: both marks
//  5 batch recheck without controls                     12 not collected
//  6 one button                                         13 no controls ("分岐未検証", none expected)
//  7 "分岐未検証" with one outcome, other note (control issue)
std::shared_ptr<Archive> sample() {
  testing::ArchiveDoc doc;
  // The trailing slash makes the stored URL differ from the canonical one, so lookups work only if
  // the queue URL is canonicalized first. The final 1 queues page 1 twice, which the list and
  // count expectations rely on.
  for (int i : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 1})
    doc.queue("題" + std::to_string(i), transcriptURL(i) + "/");
  for (int i = 1; i <= 13; ++i) {
    if (i != 12) doc.completed(i);
  }
  // These are the legacy records. For page 3, the line of 結果2 is absent from the audit added
  // below, which is what makes that page an omission; its 結果1 line is the same in both.
  for (const Record& r : {rec(1, "結果0", {"古い零"}), rec(1, "結果13", {"古い十三"}), rec(2, "結果1", {"古い一"}),
                          rec(2, "結果2", {"古い二"}), rec(3, "結果1", {"三の一"}), rec(3, "結果2", {"消えた行です"})}) {
    doc.record(r);
  }
  // Page 8 gets this audit in the document and a different one after loading, so its class shows
  // that added audits come after the document's.
  doc.branchAudit(branch(8, "一部取得・要再確認", {1, 2}, "n"));
  doc.textRecheck(text(4, "本文一致", "desktop-0.2.6-choice", 2, 2));
  auto loaded = loadArchive(std::make_shared<const Bytes>(doc.str()));
  EXPECT_TRUE(loaded.ok()) << loaded.error().message();
  std::shared_ptr<Archive> arc = *loaded;

  // The notes matter as much as the statuses: page 5 carries the batch mark, page 11 the combined
  // mark, and pages 6 and 13 the wording for one button and for none.
  BranchAuditDelta added[] = {
      branch(3, kAll, {1, 2}, "n", {rec(3, "結果1", {"三の一"}, "desktop-y"), rec(3, "結果2", {"新しい"}, "desktop-y")}),
      branch(4, kAll, {1, 2}, "n", {rec(4, "結果1", {"四"}, "desktop-y"), rec(4, "結果2", {"四二"}, "desktop-y")}),
      branch(5, "可視分岐0件・未検証", {}, "再確認バッチv0.2.5：可視Outcomeが見つかりません。"),
      branch(6, "分岐未検証", {1}, "結果ボタンが1件のみです。追加結果の不在は確認できません。"),
      branch(7, "分岐未検証", {1}, "可視結果操作の検出失敗: x"),
      branch(8, "抽出差分・要確認", {1}, "差"),
      branch(11, "分岐未検証", {1}, "統合再確認v0.3.3：可視結果操作の検出失敗: x"),
      branch(13, "分岐未検証", {}, "可視Outcomeが見つかりません。分岐がないとは断定しません。"),
  };
  for (const auto& a : added) EXPECT_TRUE(applyBranchAuditDelta(arc.get(), a).ok()) << a.url;
  // Pages 9 and 10 differ only in parser version. The text list takes page 9 and leaves out page
  // 10, which the new parser has already rechecked.
  for (const auto& a : {text(9, "本文差分・要確認", "", 5, 3), text(10, "本文差分・要確認", "desktop-0.2.6-choice", 5, 3),
                        text(11, "本文一致", "desktop-0.3.3-combined-choice", 2, 2)}) {
    EXPECT_TRUE(applyTextRecheck(arc.get(), a).ok()) << a.url;
  }
  return arc;
}

// "page:score" for each candidate, in list order.
std::vector<std::string> order(const EligibleList& list) {
  std::vector<std::string> out;
  // This holds only for a list taken without a limit; a limited list keeps the full total and
  // would fail here.
  EXPECT_EQ(list.total, list.pages.size());
  for (const auto& p : list.pages) {
    out.push_back(p.item.title.substr(std::string("題").size()) + ":" + std::to_string(p.candidate.Score));
  }
  return out;
}

TEST(RecheckEligibilityTest, ListsInScoreThenQueueOrder) {
  auto arc = sample();
  using V = std::vector<std::string>;
  // Pages 7 and 11 tie at 20 and stay in queue order, and page 1 appears again at the end for its
  // second queue entry. Page 4 is absent as verified without omissions, page 5 as already done by
  // the batch, and page 12 as not collected.
  EXPECT_EQ(order(recheckCandidates(arc.get(), "branch")),
            (V{"3:0", "2:10", "7:20", "11:20", "8:22", "6:32", "13:35", "1:40", "9:40", "10:40", "1:40"}));
  EXPECT_EQ(order(recheckCandidates(arc.get(), "text")),
            (V{"9:0", "1:40", "2:40", "3:40", "5:40", "6:40", "7:40", "8:40", "13:40", "1:40"}));
  // Page 11 is missing because it already has both audits of a combined recheck, although a review
  // rule still holds for it.
  EXPECT_EQ(order(recheckCandidates(arc.get(), "combined")), (V{"3:0", "9:5", "10:5", "7:10", "8:12", "2:20"}));
  // Mode names match exactly, including case, and an unknown one gives an empty list, not an
  // error.
  for (const char* mode : {"", "Branch", "all"}) EXPECT_TRUE(recheckEligible(arc.get(), mode).empty()) << mode;

  // Items keep the queue's title and URL as stored; a limit keeps the head.
  std::vector<Item> items = recheckEligible(arc.get(), "combined");
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0].url, transcriptURL(3) + "/");
  EXPECT_EQ(items[0].title, "題3");
  EligibleList head = recheckCandidates(arc.get(), "branch", 3);
  // The total still counts all 11 due items although only three are returned.
  EXPECT_EQ(head.total, 11u);
  ASSERT_EQ(head.pages.size(), 3u);
  EXPECT_EQ(head.pages[2].candidate, recheckCandidates(arc.get(), "branch").pages[2].candidate);

  RecheckCounts c = recheckCounts(arc.get());
  // Pending figures count queue items, so page 1 adds two here. The completed figure below counts
  // pages: 13 less page 12, with page 1 counted once.
  EXPECT_EQ(c.branchPending, 11);
  EXPECT_EQ(c.textPending, 10);
  EXPECT_EQ(c.combinedPending, 6);
  EXPECT_EQ(c.branchKnownChoices, 2);  // pages 2 and 3
  EXPECT_EQ(c.completed, 12);
  JsonWriter w;
  // A null archive yields zeros, and the explanatory note is still written.
  toJson(w, recheckCounts(nullptr));
  EXPECT_EQ(w.str(),
            "{\"branchKnownChoices\":0,\"branchPending\":0,\"combinedPending\":0,\"completed\":0,\"note\":"
            "\"旧方式での分岐記録を優先。見えない分岐は『なし』と断定しません。各URLはバッチでは一度だけ確認します。\","
            "\"textPending\":0}");
}

TEST(RecheckEligibilityTest, ScoresAndReasons) {
  auto arc = sample();
  // A score does not mean the page is listed: page 10 scores 40 for "text" yet the text list omits
  // it. Page 3 shows that coverage and urgency are separate too, being "verified" and still the
  // most urgent.
  struct Case {
    int page;
    std::string mode, priority;
    int score;
    std::string reason, coverage;
  } cases[] = {
      {3, "branch", "最優先", 0, "新方式の保存本文に旧記録との差が残っています", "verified"},
      {2, "branch", "高", 10, "旧記録に2種類の結果本文があります。可視切替を要検証", "unexamined"},
      {7, "branch", "高", 20, "前回は操作または表示条件を確認できませんでした", "control-issue"},
      {8, "branch", "高", 22, "以前の分岐監査で本文差分が確認されています", "content-diff"},
      {6, "branch", "低", 32, "結果ボタンを1件だけ観測。追加分岐の不存在は未証明", "single-control"},
      {13, "branch", "低", 35, "前回は可視結果ボタンが0件でした。分岐の不在は未証明", "no-visible-controls"},
      {1, "branch", "通常", 40, "可視分岐の初回監査が未実施", "unexamined"},
      {9, "text", "最優先", 0, "旧解析で本文行が減ったため、新解析で1回再確認可能", "unexamined"},
      {10, "text", "通常", 40, "初期本文の画面照合が未実施", "unexamined"},
      {3, "combined", "最優先", 0, "既存分岐と新観測の本文・選択肢が不一致", "verified"},
      {9, "combined", "最優先", 5, "本文比較で差分または比較元不足を検出", "unexamined"},
      {7, "combined", "高", 10, "前回の分岐操作・表示を確認できなかった", "control-issue"},
      {8, "combined", "高", 12, "以前の分岐監査で抽出差分を記録", "content-diff"},
      {2, "combined", "高", 20, "旧版に複数結果があり、分岐内容の監査が未完了", "unexamined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.page) + " " + c.mode);
    ReviewCandidate got = c.mode == "combined" ? combinedPriority(arc.get(), "t", transcriptURL(c.page) + "/")
                                               : reviewPriority(arc.get(), "t", transcriptURL(c.page) + "/", c.mode);
    // The URL went in with a trailing slash and must come back canonical.
    EXPECT_EQ(got.URL, transcriptURL(c.page));
    EXPECT_EQ(got.Priority, c.priority);
    EXPECT_EQ(got.Score, c.score);
    EXPECT_EQ(got.Reason, c.reason);
    EXPECT_EQ(got.Coverage.Status, c.coverage);
  }
  // The lists score through the index exactly as the single-page functions do.
  for (const char* mode : {"branch", "text", "combined"}) {
    for (const EligiblePage& p : recheckCandidates(arc.get(), mode).pages) {
      // The parentheses build a std::string first; without them two character pointers would be
      // added, which does not compile.
      SCOPED_TRACE(mode + (" " + p.item.url));
      EXPECT_EQ(p.candidate, std::string(mode) == "combined" ? combinedPriority(arc.get(), p.item.title, p.item.url)
                                                             : reviewPriority(arc.get(), p.item.title, p.item.url, mode));
    }
  }
  JsonWriter w;
  toJson(w, reviewPriority(arc.get(), "t", transcriptURL(6), "branch"));
  // The coverage reason is the audit's own note, unlike the candidate's reason. Captured is 0
  // because page 6's audit was built without records.
  EXPECT_EQ(w.str(), "{\"url\":\"" + transcriptURL(6) +
                         "\",\"title\":\"t\",\"priority\":\"低\",\"score\":32,\"reason\":\"結果ボタンを1件だけ観測。"
                         "追加分岐の不存在は未証明\",\"coverage\":{\"status\":\"single-control\",\"label\":"
                         "\"結果ボタン1件・未検証\",\"reason\":\"結果ボタンが1件のみです。追加結果の不在は確認できません。\","
                         "\"expected\":1,\"captured\":0,\"auditedAt\":\"2024-05-07T00:00:00Z\"}}");
}

TEST(RecheckEligibilityTest, EvidenceClassesOfTheLatestAudit) {
  // No audit here has records, so even "verified" follows from the status and not from captured
  // outcomes. Neighbouring cases change one input at a time: with the same no-buttons note, no
  // expected outcomes gives "no-visible-controls", while one expected outcome gives
  // "control-issue".
  struct Case {
    std::string name;
    std::vector<BranchAuditDelta> audits;
    std::string status, label;
  } cases[] = {
      {"none", {}, "unexamined", "可視分岐は未確認"},
      {"all captured", {branch(1, kAll, {1, 2}, "")}, "verified", "可視分岐を取得済み"},
      {"content diff", {branch(1, "抽出差分・要確認", {1, 2}, "")}, "content-diff", "分岐取得済み・本文差分あり"},
      {"no controls despite outcomes", {branch(1, "可視分岐0件・未検証", {1, 2}, "x")}, "no-visible-controls",
       "結果ボタン0件・未検証"},
      {"unverified, no outcomes, no buttons", {branch(1, "分岐未検証", {}, "可視Outcomeが見つかりません")},
       "no-visible-controls", "結果ボタン0件・未検証"},
      {"unverified, outcomes, no buttons", {branch(1, "分岐未検証", {1}, "可視Outcomeが見つかりません")},
       "control-issue", "操作・表示の確認が必要"},
      {"one button", {branch(1, "分岐未検証", {1}, "結果ボタンが1件のみ")}, "single-control", "結果ボタン1件・未検証"},
      {"one outcome, other note", {branch(1, "分岐未検証", {1}, "別")}, "control-issue", "操作・表示の確認が必要"},
      {"interrupted", {branch(1, "監査中断", {1, 2}, "")}, "control-issue", "操作・表示の確認が必要"},
      {"latest counts", {branch(1, kAll, {1, 2}, ""), branch(1, "一部取得・要再確認", {1, 2}, "")}, "control-issue",
       "操作・表示の確認が必要"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageAudits p;
    // The pointers refer to audits owned by the case table, which outlives the PageAudits.
    for (const auto& a : c.audits) p.branch.push_back(&a);
    ReviewCoverage got = classifyBranchEvidence(p);
    EXPECT_EQ(got.Status, c.status);
    EXPECT_EQ(got.Label, c.label);
  }
  // This overload takes an archive and a URL; a null archive reads as a page with no audits.
  ReviewCoverage none = classifyBranchEvidence(nullptr, transcriptURL(1));
  EXPECT_EQ(none.Reason, "まだ画面上の結果ボタンを監査した記録がありません。分岐なしとは判定しません。");
  EXPECT_EQ(none.Expected + none.Captured, 0);
  EXPECT_EQ(none.AuditedAt, "");
}

TEST(RecheckEligibilityTest, MarksAndLegacyNumbers) {
  auto arc = sample();
  EXPECT_EQ(branchLegacyNumbers(arc.get(), transcriptURL(2)), (std::vector<int>{1, 2}));
  EXPECT_TRUE(branchLegacyNumbers(arc.get(), transcriptURL(1)).empty());  // 結果0 and 結果13 are ignored
  EXPECT_TRUE(branchHasLegacyOmissions(arc.get(), transcriptURL(3)));
  EXPECT_FALSE(branchHasLegacyOmissions(arc.get(), transcriptURL(4)));
  EXPECT_TRUE(auditedByBatch(arc.get(), transcriptURL(5)));
  // Page 11 carries the combined mark, which does not count as the batch mark.
  EXPECT_FALSE(auditedByBatch(arc.get(), transcriptURL(11)));
  EXPECT_TRUE(combinedAudited(arc.get(), transcriptURL(11)));
  EXPECT_TRUE(combinedReviewNeeded(arc.get(), transcriptURL(11)));  // audited, so not eligible all the same
  EXPECT_FALSE(combinedReviewNeeded(arc.get(), transcriptURL(12)));  // not collected
  EXPECT_FALSE(combinedReviewNeeded(nullptr, transcriptURL(2)));

  // One of the two combined marks is not enough.
  ASSERT_TRUE(applyTextRecheck(arc.get(), text(6, "本文一致", "desktop-0.3.3-combined-choice", 1, 1)).ok());
  // Page 6 now has the combined text recheck, but its branch audit's note lacks the combined mark.
  EXPECT_FALSE(combinedAudited(arc.get(), transcriptURL(6)));
}

}  // namespace
}  // namespace tov
