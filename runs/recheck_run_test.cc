/*
 * Runs whole rechecks against a scripted browser and checks what they leave behind. A test imports
 * an archive document, sets what each page shows in `browser->pages`, starts a run and waits for
 * its done signal. It then compares the copied run state, the browser's call list and the lines of
 * the text and branch audit logs. The import and the page setup come before the start, because the
 * start refuses without an archive and the run reads the pages from then on.
 */
#include "runs/recheck_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "archive/recheck_eligibility.h"
#include "archive/text_recheck.h"
#include "runs/testing/task_fixture.h"

namespace tov {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::arr;
using testing::ArchiveDoc;
using testing::obj;
using testing::transcriptText;
using testing::transcriptURL;

// A document record of page `n` showing `line` as the view `branch`.
testing::Json recordJson(int n, const std::string& line, const std::string& branch = "表示中") {
  // The default view "表示中" makes the record the page's baseline of initial text. A record under
  // "結果1" is not one: a page with only such a record is reported as having no baseline.
  return testing::extensionRecord(transcriptURL(n), branch, {line}, "トレーナー");
}

// Pages 1..`pages` queued and collected, with `records`.
ArchiveDoc doc(int pages, const std::vector<testing::Json>& records) {
  // Every page is marked completed even when `records` holds nothing for it, so a page can be
  // collected and still have no record.
  ArchiveDoc d = ArchiveDoc::empty();
  for (int i = 1; i <= pages; ++i) d.queue(i, "話" + std::to_string(i)).completed(i);
  for (const testing::Json& r : records) d.record(r);
  return d;
}

// The two lines differ completely, so a page saved with one and showing the other is a text
// difference of one line against one.
const std::string kHello = "はじめまして、よろしくね";
const std::string kAgain = "また会いましょう、またね";

class RecheckRunTest : public testing::TaskFixture {
 protected:
  // Call this only after a successful start; a refused one leaves `recheckDone` empty. The wait
  // comes before the lock because the run takes the lock itself to store its results, and holding
  // it here would block the run. The copy is read under the lock.
  RecheckState finish() {
    s->recheckDone->wait();
    std::shared_lock lock(s->mu);
    return s->recheckRun;
  }
  // The defaults sit on the edges of the accepted ranges: 50 is the largest limit and 20 seconds
  // the shortest interval.
  Error start(const std::string& mode, int limit = 50, int interval = 20, bool managed = false) {
    return startRecheckManaged(*s, mode, limit, std::chrono::seconds(interval), managed);
  }
  // The history without the times.
  static std::vector<std::string> history(const RecheckState& r) {
    std::vector<std::string> out;
    // Cuts at the first space only, since a history line is the time, one space and the message.
    // Later spaces stay, as in "分岐：全分岐を画面切替で機械確認 3/3". A line without a space would be kept whole,
    // because npos + 1 wraps to 0.
    for (const auto& line : r.History) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }
  // The three-outcome page whose outcome n shows "結果nの台詞です、はい".
  testing::FakePageSpec threeOutcomes(const std::string& line) {
    // The outcome numbers go both into the page text and into the list of buttons, so the two
    // agree on which outcomes the page offers.
    testing::FakePageSpec p{transcriptText({line}, {1, 2, 3}), {1, 2, 3}, {}};
    for (int n = 1; n <= 3; ++n) p.outcomeText[n] = transcriptText({outcomeLine(n)}, {1, 2, 3});
    return p;
  }
  // Also used for saved outcome records, so that a legacy record and the page's outcome carry the
  // same text.
  static std::string outcomeLine(int n) { return "結果" + std::to_string(n) + "の台詞です、はい"; }
};

// A difference and a missing baseline are results, not failures: the run stores them, goes on to
// the next page and ends with a status that asks for a look.
TEST_F(RecheckRunTest, TextModeComparesWithTheBaselineAndNeverChangesIt) {
  // 1 reads as saved, 2 reads differently, 3 has only a branch record.
  importDoc(doc(3, {recordJson(1, kHello), recordJson(2, kHello), recordJson(3, kAgain, "結果1")}));
  // The three parts are the page text, the outcome buttons and the text per outcome; these pages
  // have no buttons.
  browser->pages[transcriptURL(1)] = {transcriptText({kHello}), {}, {}};
  browser->pages[transcriptURL(2)] = {transcriptText({kAgain}), {}, {}};
  browser->pages[transcriptURL(3)] = {transcriptText({kAgain}), {}, {}};
  // An Error tests true when it holds a failure, so ASSERT_FALSE means that the start was
  // accepted.
  ASSERT_FALSE(start("text"));
  RecheckState r = finish();
  EXPECT_EQ(r.Status, "終了・要確認あり");
  EXPECT_EQ(r.Mode, "text");
  EXPECT_EQ(r.Goal, 3);
  EXPECT_EQ(r.Done, 3);
  // Pages 2 (changed text) and 3 (no baseline) count; page 1 matches and does not.
  EXPECT_EQ(r.Differences, 2);
  EXPECT_EQ(r.Errors, 0);
  EXPECT_EQ(r.LastURL, transcriptURL(3));
  EXPECT_THAT(history(r), ElementsAre("textを3件開始。原典の既存レコードは変更しません。", "再確認開始：" + transcriptURL(1),
                                      "本文：本文一致（旧1行・再確認1行）", "再確認開始：" + transcriptURL(2),
                                      "本文：本文差分・要確認（旧1行・再確認1行）", "再確認開始：" + transcriptURL(3),
                                      "本文：初期表示基準なし・要確認（旧1行・再確認1行）",
                                      "再確認終了：終了・要確認あり"));
  // The exact list proves one launch, one capture per page in order, and a close at the end.
  EXPECT_EQ(browser->calls,
            (std::vector<std::string>{"launch", "capture " + transcriptURL(1), "capture " + transcriptURL(2),
                                      "capture " + transcriptURL(3), "close"}));

  auto lines = logLines(".recheck.ndjson");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("\"status\":\"本文一致\",\"originalHash\":\"" + jpHash({kHello}) +
                                  "\",\"observedHash\":\"" + jpHash({kHello}) +
                                  "\",\"originalLines\":1,\"observedLines\":1,\"note\":\"日本語本文の行順と全行を照合。"
                                  "画面上の選択肢候補は位置情報から分類したもので、ゲーム本体との同一性は別監査。\","
                                  "\"parserVersion\":\"desktop-0.2.6-choice\"}"));
  // A matching page stores hashes and counts but not the text seen. The closing quote in the
  // pattern keeps it from matching "observedHash" or "observedLines".
  EXPECT_THAT(lines[0], Not(HasSubstr("\"observed\"")));
  EXPECT_THAT(lines[1], HasSubstr("\"observedHash\":\"" + jpHash({kAgain}) +
                                  "\",\"originalLines\":1,\"observedLines\":1,\"note\":\"取得済み初期本文と表示中の日本語本文に差があります。"
                                  "旧選択肢0件・新選択肢候補0件・文言/件数差0か所。元本文を保護し、新しい観測を別保存。\",\"observed\":{\"url\":\"" +
                                  transcriptURL(2) + "\""));
  EXPECT_THAT(lines[2], HasSubstr("\"note\":\"旧データに初期表示の本文レコードがありません。観測本文を別途保存しましたが比較一致を判定しません。\",\"observed\":"));

  // Reads the stored audits back through a fresh load, so the check covers what was written and
  // not only the state in memory.
  LoadedArchive again = reload();
  ASSERT_TRUE(again.arc);
  EXPECT_EQ(again.arc->AddedTextRechecks.size(), 3u);
  EXPECT_TRUE(again.arc->DeltaRecords.empty()) << "no record is added or changed";
  EXPECT_EQ(recheckCounts(again.arc.get()).textPending, 0) << "each page is rechecked once";
}

// Page 1 has all three outcomes captured, while page 2 offers none. The second is still done and
// audited, but counts as a difference because nothing could be verified.
TEST_F(RecheckRunTest, BranchModeRecapturesOutcomesAndMarksTheBatch) {
  importDoc(doc(2, {recordJson(1, kHello), recordJson(2, kAgain)}));
  browser->pages[transcriptURL(1)] = threeOutcomes(kHello);
  browser->pages[transcriptURL(2)] = {transcriptText({kAgain}), {}, {}};
  ASSERT_FALSE(start("branch"));
  RecheckState r = finish();
  EXPECT_EQ(r.Status, "終了・要確認あり");
  EXPECT_EQ(r.Done, 2);
  EXPECT_EQ(r.Differences, 1) << "a page without controls needs a look";
  EXPECT_THAT(history(r), ElementsAre("branchを2件開始。原典の既存レコードは変更しません。", "再確認開始：" + transcriptURL(1),
                                      "分岐：全分岐を画面切替で機械確認 3/3", "再確認開始：" + transcriptURL(2),
                                      "分岐：可視分岐0件・未検証 0/0", "再確認終了：終了・要確認あり"));
  auto lines = logLines(".branch.ndjson");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("\"capturedOutcomes\":[1,2,3],\"note\":\"再確認バッチv0.2.5：可視Outcomeを全件操作し"));
  // With no visible outcome both lists are written as null, not as empty arrays.
  EXPECT_THAT(lines[1], HasSubstr("\"status\":\"可視分岐0件・未検証\",\"expectedOutcomes\":null,\"capturedOutcomes\":null,"
                                  "\"note\":\"再確認バッチv0.2.5：可視Outcomeが見つかりません。分岐がないとは断定しません。\"}"));
  EXPECT_TRUE(logLines(".recheck.ndjson").empty());
  std::shared_lock lock(s->mu);
  // Page 2 is no longer pending although its audit is unverified; the batch audit itself settles
  // it.
  EXPECT_EQ(recheckCounts(s->arc.get()).branchPending, 0) << "a batch recheck takes each page once";
}

TEST_F(RecheckRunTest, CombinedModeStoresBothAuditsOfEachPage) {
  // 1: legacy records of outcomes 1 and 2 (as now shown); 2 and 3: an earlier
  // branch audit that could not operate the page. 2 shows no outcome, 3 one.
  auto auditOf = [](int n) {
    // The unverified status keeps the page eligible for the combined mode, and the note "x" does
    // not carry the prefix of a combined audit.
    return obj({{"url", transcriptURL(n)}, {"at", "t"}, {"status", "分岐未検証"}, {"expectedOutcomes", arr({1})},
                {"note", "x"}});
  };
  // Page 1 has saved records for outcomes 1 and 2 but not 3. The newly captured third outcome does
  // not count as a difference.
  importDoc(doc(3, {recordJson(1, kHello), recordJson(1, outcomeLine(1), "結果1"), recordJson(1, outcomeLine(2), "結果2"),
                    recordJson(2, kAgain), recordJson(3, kAgain)})
                .add("branchAudits", auditOf(2))
                .add("branchAudits", auditOf(3)));
  browser->pages[transcriptURL(1)] = threeOutcomes(kHello);
  browser->pages[transcriptURL(2)] = {transcriptText({kAgain}), {}, {}};
  browser->pages[transcriptURL(3)] = {transcriptText({kAgain}, {1}), {1}, {}};
  ASSERT_FALSE(start("combined"));
  RecheckState r = finish();
  EXPECT_EQ(r.Status, "終了・要確認あり");
  EXPECT_EQ(r.Done, 3);
  // Page 2 has no controls and is counted in `NoControls` instead. The branch mode counts the same
  // finding as a difference.
  EXPECT_EQ(r.Differences, 1) << "only the single-button page";
  EXPECT_EQ(r.TextReviewed, 3);
  EXPECT_EQ(r.BranchReviewed, 3);
  EXPECT_EQ(r.NoControls, 1);
  // The order is 2, 3, 1: pages with an earlier unverified audit come before the page that has
  // only legacy outcome records.
  EXPECT_THAT(history(r), ElementsAre("combinedを3件開始。原典の既存レコードは変更しません。",
                                      "再確認開始：" + transcriptURL(2), "統合：本文一致／分岐：可視分岐0件・未検証 0/0",
                                      "再確認開始：" + transcriptURL(3), "統合：本文一致／分岐：分岐未検証 0/1",
                                      "再確認開始：" + transcriptURL(1), "統合：本文一致／分岐：全分岐を画面切替で機械確認 3/3",
                                      "再確認終了：終了・要確認あり"));
  // Line i of both logs belongs to the same page, in visiting order, so index 0 is page 2 and
  // index 1 is page 3.
  auto texts = logLines(".recheck.ndjson");
  auto branches = logLines(".branch.ndjson");
  ASSERT_EQ(texts.size(), 3u);
  ASSERT_EQ(branches.size(), 3u);
  EXPECT_THAT(texts[0], HasSubstr("\"note\":\"統合再確認v0.3.3：JP行順を比較。一致は可視本文の範囲のみ\","
                                  "\"parserVersion\":\"desktop-0.3.3-combined-choice\"}"));
  EXPECT_THAT(branches[0], HasSubstr("\"note\":\"統合再確認v0.3.3：可視Outcomeが見つかりません。"));
  EXPECT_THAT(branches[1], HasSubstr("\"note\":\"統合再確認v0.3.3：結果ボタンが1件のみです。"));
  std::shared_lock lock(s->mu);
  EXPECT_EQ(recheckCounts(s->arc.get()).combinedPending, 0) << "combined-audited pages are not taken again";
}

// The expected message tells which check refused the start. Where a case breaks two rules it also
// fixes their order: a limit of 51 during a collection run reports the range, not the busy state.
TEST_F(RecheckRunTest, RefusedStartsChangeNothing) {
  const std::string range = "再確認件数は1～50、間隔は20～3600秒です";
  struct Case {
    const char* name;
    // Changes the server state just before the start; the test calls it with the write lock held,
    // so it must not lock again.
    std::function<void()> prepare;
    std::string mode;
    int limit, interval;
    bool managed;
    std::string want;
  } cases[] = {
      {"mode all", [] {}, "all", 1, 20, false, "再確認モードが不正です"},
      {"mode Text", [] {}, "Text", 1, 20, false, "再確認モードが不正です"},
      {"limit 0", [] {}, "text", 0, 20, false, range},
      {"limit 51 before the busy test", [this] { s->run.Running = true; }, "text", 51, 20, false, range},
      {"interval 19", [] {}, "text", 1, 19, false, range},
      {"interval 3601", [] {}, "text", 1, 3601, false, range},
      {"closing", [this] { s->closing = true; }, "text", 1, 20, false, "ほかの作業が実行中です"},
      {"workflow, unmanaged", [this] { s->workflow.Running = true; }, "text", 1, 20, false, "ほかの作業が実行中です"},
      {"managed during a collection run",
       [this] {
         // A managed start tolerates the running workflow, so it is the collection run that causes
         // this refusal.
         s->workflow.Running = true;
         s->run.Running = true;
       },
       "text", 1, 20, true, "ほかの作業が実行中です"},
      {"source scan", [this] { s->sourceRun.Running = true; }, "text", 1, 20, false, "ほかの作業が実行中です"},
      {"branch audit", [this] { s->branchRun.Running = true; }, "text", 1, 20, false, "ほかの作業が実行中です"},
      {"recheck", [this] { s->recheckRun.Running = true; }, "text", 1, 20, false, "ほかの作業が実行中です"},
      {"no archive", [this] { s->arc.reset(); }, "text", 1, 20, false, "原典を取り込んでください"},
      {"nothing eligible", [] {}, "combined", 1, 20, false, "未再確認の対象URLはありません"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds the fixture anew for each case, since flags such as `closing` would otherwise carry
    // over and refuse the next start for the wrong reason. The calls stay paired because the
    // framework's own tear-down follows the last SetUp.
    TearDown();
    SetUp();
    importDoc(doc(2, {recordJson(1, kHello)}));
    {
      // The block releases the lock before the start, which takes the write lock itself and would
      // otherwise wait on this thread.
      std::unique_lock lock(s->mu);
      c.prepare();
    }
    EXPECT_EQ(start(c.mode, c.limit, c.interval, c.managed).message(), c.want);
    // A refused start creates no done signal and leaves the run state with its null history.
    EXPECT_FALSE(s->recheckDone.has_value());
    EXPECT_TRUE(s->recheckRun.History.isNull());
  }
  TearDown();
  SetUp();
  // A server state with an empty browser path. It borrows the imported archive so that the start
  // passes the archive check and fails on the browser alone.
  ServerState noBrowser(folder, "");
  importDoc(doc(1, {recordJson(1, kHello)}));
  noBrowser.arc = s->arc;
  EXPECT_EQ(startRecheckManaged(noBrowser, "text", 1, std::chrono::seconds(20), false).message(),
            "Chrome/Edgeが見つかりません");
}

// Three pages are eligible and the limit is 2, so the goal is 2 and the third page stays
// unvisited.
TEST_F(RecheckRunTest, ManagedStartRunsBesideTheWorkflowAndTakesAtMostTheLimit) {
  importDoc(doc(3, {recordJson(1, kHello), recordJson(2, kHello), recordJson(3, kHello)}));
  for (int n = 1; n <= 3; ++n) browser->pages[transcriptURL(n)] = {transcriptText({kHello}), {}, {}};
  s->workflow.Running = true;
  ASSERT_FALSE(start("text", 2, 20, true));
  RecheckState r = finish();
  EXPECT_EQ(r.Goal, 2);
  EXPECT_EQ(r.Done, 2);
  EXPECT_EQ(r.Status, "正常終了");
  EXPECT_EQ(logLines(".recheck.ndjson").size(), 2u);
}

// Each failure happens inside the run, so the start still succeeds. The failing page counts as an
// error and not as done, and page 2 must stay unvisited.
TEST_F(RecheckRunTest, SafeStopsAtTheFirstFailure) {
  struct Case {
    const char* name;
    std::string mode;
    std::function<void()> prepare;
    std::string status;
    std::string logged;  // the history line before the closing one; empty: the visit line
  } cases[] = {
      {"capture fails", "text",
       [this] { browser->pages[transcriptURL(1)].captureError = Error::msg("表示待ちタイムアウト"); },
       "安全停止：ページ取得失敗", "表示待ちタイムアウト"},
      {"browser does not start", "text", [this] { browser->launchError = Error::msg("起動失敗"); },
       "安全停止：ページ取得失敗", "起動失敗"},
      {"no baseline", "text",
       [this] {
         // The page stays queued and completed, so it is still eligible, but nothing is left to
         // compare with. This stops the run, unlike a page that has records but no initial one.
         std::unique_lock lock(s->mu);
         s->arc->Records.clear();
         s->arc->RecordURLs.clear();
       },
       "安全停止：比較元がありません", ""},
      {"no JP text", "text", [this] { browser->pages[transcriptURL(1)].text = "Loading\n"; }, "安全停止：本文抽出失敗",
       "日本語JP本文を特定できませんでした。画面にJP表示があっても読み取り結果の構造が不明なため保存しません"},
      {"outcome 13", "branch",
       [this] {
         // The page offers button 13, and the audit built from it is rejected before anything is
         // logged.
         browser->pages[transcriptURL(1)] = {transcriptText({kHello}, {13}), {13}, {}};
       },
       "安全停止：分岐監査が不正", "分岐監査のURL・結果番号・状態が不正です"},
      {"log not writable", "text",
       [this] { std::filesystem::create_directory(folder + "/" + s->active + ".recheck.ndjson"); },
       "安全停止：追記保存失敗", ""},
      {"last visit not writable", "text", [this] { std::filesystem::create_directory(folder + "/last-visit.txt"); },
       "安全停止", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    importDoc(doc(2, {recordJson(1, kHello), recordJson(2, kHello)}));
    for (int n = 1; n <= 2; ++n) browser->pages[transcriptURL(n)] = {transcriptText({kHello}), {}, {}};
    // Runs after the import and the normal page setup, because the cases alter the archive or
    // overwrite page 1.
    c.prepare();
    ASSERT_FALSE(start(c.mode));
    RecheckState r = finish();
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Errors, 1);
    EXPECT_EQ(r.Done, 0);
    std::vector<std::string> lines = history(r);
    EXPECT_EQ(lines.back(), "再確認終了：" + c.status);
    // The line before the closing one. The run always logs its start and its end, so the index is
    // valid.
    std::string before = lines[lines.size() - 2];
    if (!c.logged.empty()) {
      EXPECT_EQ(before, c.logged);
    }
    if (c.status == "安全停止") {
      EXPECT_THAT(before, ::testing::StartsWith("アクセス時刻の記録に失敗："));
    }
    if (c.status == "安全停止：比較元がありません") {
      EXPECT_EQ(before, "再確認開始：" + transcriptURL(1)) << "no log line";
    }
    // The system's error text varies, so the test only asks that something was logged after the
    // visit line.
    if (c.status == "安全停止：追記保存失敗") {
      EXPECT_THAT(before, Not(::testing::StartsWith("再確認開始")));
    }
    EXPECT_EQ(std::count(browser->calls.begin(), browser->calls.end(), "capture " + transcriptURL(2)), 0)
        << "no page after the failure is visited";
    EXPECT_TRUE(logLines(".branch.ndjson").empty());
    // In the excluded case a directory stands where this log would be, so it is not read.
    if (c.status != "安全停止：追記保存失敗") {
      EXPECT_TRUE(logLines(".recheck.ndjson").empty());
    }
  }
}

TEST_F(RecheckRunTest, PacingWaitsTheIntervalAndAMarginAfterAnyVisit) {
  importDoc(doc(2, {recordJson(1, kHello), recordJson(2, kHello)}));
  for (int n = 1; n <= 2; ++n) browser->pages[transcriptURL(n)] = {transcriptText({kHello}), {}, {}};
  std::vector<std::chrono::milliseconds> ms;
  // Records the requested wait and returns at once instead of sleeping. Returning the context's
  // error keeps a stop effective here.
  s->paceWaitForTest = [&](const Context& ctx, std::chrono::steady_clock::duration wait) {
    ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    return ctx.err();
  };
  // The fixed clock makes the waits exact. With a 30 s interval the first is 30000 + 150 - 5000 =
  // 25150 ms; no time passes before the second, so it is the full 30150 ms.
  const TimePoint fixed = currentTime();
  setClockForTest([fixed] { return fixed; });
  {
    std::unique_lock lock(s->mu);
    s->lastRequest = fixed - std::chrono::seconds(5);
  }
  EXPECT_FALSE(start("text", 2, 30));
  EXPECT_EQ(finish().Status, "正常終了");
  // The clock hook outlives the fixture, so it is removed once the run has ended and before the
  // results are compared.
  setClockForTest(nullptr);
  EXPECT_EQ(ms, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(25150),
                                                         std::chrono::milliseconds(30150)}))
      << "30 s and 150 ms after a visit 5 s ago; then after the run's own visit";
  EXPECT_EQ(*readFile(folder + "/last-visit.txt"), formatTime(fixed));
}

TEST_F(RecheckRunTest, StopsDuringTheWaitAndBeforeStoringACombinedPage) {
  importDoc(doc(2, {recordJson(1, kHello), recordJson(2, kHello)}));
  for (int n = 1; n <= 2; ++n) browser->pages[transcriptURL(n)] = {transcriptText({kHello}), {}, {}};
  // Stops the run from inside its own wait. stopRecheck takes the write lock, so this also shows
  // that the run holds no lock while it waits.
  onPaceWait = [this](const Context& ctx) {
    stopRecheck(*s);
    return ctx.err();
  };
  ASSERT_FALSE(start("text"));
  RecheckState r = finish();  // the first page has no wait; the second one is stopped
  EXPECT_EQ(r.Status, "停止しました");
  EXPECT_EQ(r.Errors, 0);
  EXPECT_EQ(r.Done, 1);
  std::vector<std::string> lines = history(r);
  EXPECT_EQ(lines[lines.size() - 2], "停止要求");
  EXPECT_EQ(lines.back(), "再確認終了：停止しました");

  // A stop while the branches of a combined page are captured stores neither audit.
  TearDown();
  SetUp();
  // The saved outcome records make the page eligible for the combined mode.
  importDoc(doc(1, {recordJson(1, kHello), recordJson(1, outcomeLine(1), "結果1"), recordJson(1, outcomeLine(2), "結果2")}));
  browser->pages[transcriptURL(1)] = threeOutcomes(kHello);
  // The stop arrives once the outcome buttons were read: the branch capture
  // ends as "監査中断" before any outcome is clicked.
  browser->onCall = [this](const std::string& call) {
    if (call == "controls") stopRecheck(*s);
  };
  ASSERT_FALSE(start("combined"));
  r = finish();
  // A stop at this point ends as a failed save and counts as an error, while a stop during the
  // wait ends as "停止しました" without one.
  EXPECT_EQ(r.Status, "安全停止：追記保存失敗");
  EXPECT_EQ(r.Errors, 1);
  EXPECT_EQ(history(r)[history(r).size() - 2], "context canceled");
  EXPECT_TRUE(logLines(".recheck.ndjson").empty());
  EXPECT_TRUE(logLines(".branch.ndjson").empty());
  EXPECT_THAT(browser->calls, Not(::testing::Contains(HasSubstr("select")))) << "no outcome is clicked after the stop";
}

// With no recheck started there is no cancel function for it; the stop still reaches the workflow
// and adds no line to the recheck's history.
TEST_F(RecheckRunTest, StopRouteCancelsTheWorkflowEvenWithoutARecheck) {
  importDoc(doc(1, {recordJson(1, kHello)}));
  bool cancelled = false;
  s->workflowCancel = [&] { cancelled = true; };
  stopRecheck(*s);
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(s->recheckRun.History.isNull());
  s->workflowCancel = nullptr;  // it refers to this test's frame; tear-down cancels every task
}

// A run of 50 pages logs 1 + 2 * 50 + 1 = 102 lines. The oldest 42 are dropped, and the closing
// line remains.
TEST_F(RecheckRunTest, FiftyPagesInOneBrowserAndHistoryKeepsSixtyLines) {
  std::vector<testing::Json> records;
  for (int n = 1; n <= 55; ++n) records.push_back(recordJson(n, kHello));
  importDoc(doc(55, records));
  for (int n = 1; n <= 55; ++n) browser->pages[transcriptURL(n)] = {transcriptText({kHello}), {}, {}};
  ASSERT_FALSE(start("text", 50));
  RecheckState r = finish();
  EXPECT_EQ(r.Status, "正常終了");
  EXPECT_EQ(r.Goal, 50);
  EXPECT_EQ(r.Done, 50);
  auto count = [this](const std::string& prefix) {
    // rfind with position 0 matches only at the start of a call, so this counts calls by their
    // prefix.
    return std::count_if(browser->calls.begin(), browser->calls.end(),
                         [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(count("capture "), 50);
  EXPECT_EQ(count("launch"), 1) << "one browser serves the whole run";
  EXPECT_EQ(r.History.size(), 60u);
  EXPECT_EQ(history(r).back(), "再確認終了：正常終了");
}

}  // namespace
}  // namespace tov
