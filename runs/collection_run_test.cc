/*
 * Drives the collection run end to end against a scripted fake browser and a real archive folder.
 * Each test imports a small document, scripts its pages, starts the run and waits for the done
 * signal before looking at the run state, the browser calls and the written logs. The table tests
 * rebuild the fixture for each case, so no case sees the archive, browser or run state of the one
 * before it.
 */
#include "runs/collection_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runs/testing/task_fixture.h"

namespace tov {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ArchiveDoc;
using testing::sourceURL;
using testing::transcriptText;
using testing::transcriptURL;

// The server state, fake browser, folder and recorded waits come from the base fixture; this class
// adds the pages and shorthands for starting and finishing a run.
class CollectionRunTest : public testing::TaskFixture {
 protected:
  // A three-outcome page, a page without outcomes, and a plain page.
  void scriptPages() {
    // Page 1 has the labels and buttons of outcomes 1 to 3, and each outcome maps to the text
    // shown once it is selected. The three texts differ, so a mixed-up capture would be noticed.
    browser->pages[transcriptURL(1)] = {transcriptText({"はじめまして、よろしくね"}, {1, 2, 3}), {1, 2, 3},
                                        {{1, transcriptText({"一つ目の台詞です、はい"}, {1, 2, 3})},
                                         {2, transcriptText({"二つ目の台詞です、はい"}, {1, 2, 3})},
                                         {3, transcriptText({"三つ目の台詞です、はい"}, {1, 2, 3})}}};
    browser->pages[transcriptURL(2)] = {transcriptText({"よろしくお願いします！"}), {}, {}};
    browser->pages[transcriptURL(3)] = {transcriptText({"また会いましょう、またね"}), {}, {}};
  }
  // Blocks until the task is done, then copies the run under the read lock. Call it only after an
  // accepted start, since `runDone` has no value before one.
  tov::Run finish() {
    s->runDone->wait();
    std::shared_lock lock(s->mu);
    return s->run;
  }
  // Branch capture is on in each test here. The default interval of 10 seconds is the smallest one
  // the start accepts.
  Error start(int limit, const std::string& kind = "all", bool managed = false, int interval = 10) {
    return startRunForCategoryWithBranchesManaged(*s, limit, std::chrono::seconds(interval), kind, true, managed);
  }
};

TEST_F(CollectionRunTest, CollectsPagesAndAuditsTheirBranches) {
  importDoc(ArchiveDoc::pages(3, "話"));
  scriptPages();
  // An Error is true when it holds a failure, so ASSERT_FALSE means that the start was accepted.
  ASSERT_FALSE(start(10));
  tov::Run r = finish();
  EXPECT_EQ(r.Status, "正常終了");
  EXPECT_EQ(r.Done, 3);
  EXPECT_EQ(r.Goal, 3);
  EXPECT_EQ(r.Requested, 10);
  EXPECT_EQ(r.Kind, "all");
  // All three pages count as audited, including the two without controls. The 3 outcomes all come
  // from page 1.
  EXPECT_EQ(r.BranchAudited, 3);
  EXPECT_EQ(r.BranchOutcomes, 3);
  EXPECT_EQ(r.BranchReview, 0);
  EXPECT_EQ(r.BranchNoControls, 2);
  EXPECT_EQ(r.LastURL, transcriptURL(3));
  // Outcome 1 is selected last, after 2 and 3. The branch log keeps that order, which is checked
  // by position further down.
  EXPECT_EQ(browser->calls, (std::vector<std::string>{"launch", "capture " + transcriptURL(1), "controls", "select 2",
                                                      "select 3", "select 1", "capture " + transcriptURL(2), "controls",
                                                      "capture " + transcriptURL(3), "controls", "close"}))
      << "one browser for the run, closed at its end";

  // Drops the part up to the first space, so the comparison covers just the message. A line
  // without a space would stay whole, because npos + 1 wraps to 0.
  std::vector<std::string> history;
  for (const auto& line : r.History) history.push_back(line.substr(line.find(' ') + 1));
  EXPECT_THAT(history,
              ElementsAre("収集開始：分類all／最大3件（対象未収集3件）／間隔10秒", "取得開始：" + transcriptURL(1),
                          "保存 1/3（JP 1行）",
                          "自動分岐監査：全分岐を画面切替で機械確認／3/3分岐："
                          "可視Outcomeを全件操作し本文を2回確認。選択肢の不可視部分・ゲーム本体・話者帰属の完全性は未監査。",
                          "取得開始：" + transcriptURL(2), "保存 2/3（JP 1行）", "取得開始：" + transcriptURL(3),
                          "保存 3/3（JP 1行）", "収集終了：正常終了"));

  ASSERT_EQ(logLines(".ndjson").size(), 3u);
  auto branches = logLines(".branch.ndjson");
  ASSERT_EQ(branches.size(), 3u);
  EXPECT_THAT(branches[0], HasSubstr("\"capturedOutcomes\":[1,2,3]"));
  EXPECT_LT(branches[0].find("\"branch\":\"結果2\""), branches[0].find("\"branch\":\"結果3\""));
  EXPECT_LT(branches[0].find("\"branch\":\"結果3\""), branches[0].find("\"branch\":\"結果1\""));
  // Without controls both outcome lists are written as null, not as empty lists, and the entry has
  // no records.
  EXPECT_THAT(branches[1], HasSubstr("\"status\":\"可視分岐0件・未検証\",\"expectedOutcomes\":null,"
                                     "\"capturedOutcomes\":null"));
  EXPECT_THAT(branches[1], ::testing::Not(HasSubstr("\"records\"")));

  // Loads the archive again from the folder, proving that what was written is enough to restore
  // the pages, audits and branch records.
  LoadedArchive again = reload();
  ASSERT_TRUE(again.arc);
  EXPECT_EQ(again.arc->Completed.size(), 3u);
  EXPECT_EQ(again.arc->AddedBranchAudits.size(), 3u);
  EXPECT_EQ(again.arc->BranchRecords.size(), 3u);
}

TEST_F(CollectionRunTest, PacingWaitsForTheLastVisitOfAnyTask) {
  importDoc(ArchiveDoc::pages(1, "話"));
  scriptPages();
  {
    // The last request was 10 seconds ago and the interval is 30, so 20 seconds remain. The test
    // accepts 19 as well, because time passes between this line and the wait.
    std::unique_lock lock(s->mu);
    s->lastRequest = currentTime() - std::chrono::seconds(10);
  }
  ASSERT_FALSE(start(1, "all", false, 30));
  EXPECT_EQ(finish().Status, "正常終了");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_GE(waits[0].count(), 19);
  EXPECT_LE(waits[0].count(), 20);
  auto visit = readFile(folder + "/last-visit.txt");
  ASSERT_TRUE(visit.ok());
  EXPECT_EQ(*visit, s->run.LastVisit);
}

TEST_F(CollectionRunTest, StopDuringThePacingWaitEndsStopped) {
  importDoc(ArchiveDoc::pages(2, "話"));
  scriptPages();
  // Stops the run from inside the wait. stopRun takes the write lock, so this also depends on the
  // wait being made without that lock.
  onPaceWait = [this](const Context& ctx) {
    stopRun(*s);
    return ctx.err();
  };
  ASSERT_FALSE(start(2));
  tov::Run r = finish();  // the first page has no wait; the second one is stopped
  EXPECT_EQ(r.Status, "停止しました");
  EXPECT_EQ(r.Done, 1);
  EXPECT_THAT(r.History.back(), HasSubstr("収集終了：停止しました"));
  // The stop request is logged first and the end of the run after it, hence last but one.
  EXPECT_THAT(r.History[r.History.size() - 2], HasSubstr("停止が要求されました"));
}

TEST_F(CollectionRunTest, SafeStopsAtTheFirstFailure) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeBrowser&)> script;
    int done;
    std::string status;
    std::string lastError;
  } cases[] = {
      {"capture fails on the second page",
       [](testing::FakeBrowser& b) { b.pages[transcriptURL(2)].captureError = Error::msg("表示待ちタイムアウト"); }, 1,
       "安全停止：表示待ちタイムアウト", "表示待ちタイムアウト"},
      {"browser does not start", [](testing::FakeBrowser& b) { b.launchError = Error::msg("起動失敗"); }, 0,
       "安全停止：起動失敗", "起動失敗"},
      {"no JP text on the page", [](testing::FakeBrowser& b) { b.pages[transcriptURL(1)].text = "Loading\n"; },
       0, "", ""},
      {"outcome 13 is refused when saved",
       [](testing::FakeBrowser& b) {
         // The page text is saved before the audit is refused, which is why `done` is 1 here
         // although the run fails.
         b.pages[transcriptURL(1)] = {transcriptText({"はじめまして、よろしくね"}, {13}), {13}, {}};
       },
       1, "安全停止：分岐監査保存失敗",
       "本文は保存済みですが自動分岐監査を保存できませんでした: 分岐監査のURL・結果番号・状態が不正です"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case; otherwise pages collected by one case would no longer be
    // eligible in the next.
    TearDown();
    SetUp();
    importDoc(ArchiveDoc::pages(3, "話"));
    scriptPages();
    c.script(*browser);
    ASSERT_FALSE(start(3));
    tov::Run r = finish();
    EXPECT_EQ(r.Done, c.done);
    if (c.status.empty()) {
      EXPECT_THAT(r.Status, ::testing::StartsWith("安全停止："));
    } else {
      EXPECT_EQ(r.Status, c.status);
      EXPECT_EQ(r.LastError, c.lastError);
    }
    EXPECT_EQ(logLines(".ndjson").size(), static_cast<size_t>(c.done));
    // A browser that started must be closed even after a failure. If the launch itself failed,
    // that attempt is the last call.
    EXPECT_EQ(browser->calls.back(), browser->calls.front() == "launch" && !browser->launchError ? "close" : "launch");
  }
}

TEST_F(CollectionRunTest, RefusedStartsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    int limit;
    std::string kind;
    bool managed;
    std::string want;
  } cases[] = {
      {"unknown kind", [] {}, 1, "event", false, "不正な原典収集分類です"},
      {"limit 301", [] {}, 301, "all", false, "収集件数またはアクセス間隔が範囲外です"},
      {"limit 501 managed", [] {}, 501, "all", true, "収集件数またはアクセス間隔が範囲外です"},
      {"no archive", [this] { s->arc.reset(); }, 1, "all", false, "原典JSONを取り込んでください"},
      {"closing", [this] { s->closing = true; }, 1, "all", false, "他の収集または終了処理が実行中です"},
      {"recheck running", [this] { s->recheckRun.Running = true; }, 1, "all", false,
       "他の収集または終了処理が実行中です"},
      {"workflow running, unmanaged", [this] { s->workflow.Running = true; }, 1, "all", false,
       "他の収集または終了処理が実行中です"},
      {"nothing of that kind", [] {}, 1, "support", false,
       "選択分類の未収集URLはありません。別の分類または『すべて』を選んでください"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    importDoc(ArchiveDoc::pages(2, "話"));
    {
      std::unique_lock lock(s->mu);
      // The state is changed under the lock, and the block ends before the start, which takes the
      // same lock itself.
      c.prepare();
    }
    Error e = start(c.limit, c.kind, c.managed);
    EXPECT_EQ(e.message(), c.want);
    // Still the status of a fresh fixture, and no done signal: the refusal came before the reset
    // and before any task was started.
    EXPECT_EQ(s->run.Status, "待機中");
    EXPECT_FALSE(s->runDone.has_value());
  }
}

TEST_F(CollectionRunTest, ManagedStartRunsBesideTheWorkflowAndEmptyKindIsAll) {
  importDoc(ArchiveDoc::pages(1, "話"));
  scriptPages();
  s->workflow.Running = true;
  // The blank kind is trimmed to empty and becomes "all". 500 is the highest limit allowed to a
  // managed start, and the goal shrinks to the 1 page available.
  ASSERT_FALSE(start(500, " ", true));
  tov::Run r = finish();
  EXPECT_EQ(r.Kind, "all");
  EXPECT_EQ(r.Goal, 1);
  EXPECT_EQ(r.Requested, 500);
}

// Page 1 counts under support and scenario and makes the overlap of 1, page 2 is the completed
// support page, and page 3 has no source and is unclassified. Support therefore has 2 in total
// with 1 done, while "all" has 3, not 4.
TEST_F(CollectionRunTest, CategoriesCountEachURLOncePerKind) {
  const std::string support = sourceURL("/jp/support-card/5");
  const std::string scenario = sourceURL("/jp/scenario/7");
  importDoc(ArchiveDoc::pages(3, "話")
                .completed(2)
                .sourceEvents(transcriptURL(1), {support, scenario})
                .sourceEvents(transcriptURL(2), {support}));
  JsonWriter w;
  collectionCategories(*s, w);
  EXPECT_EQ(w.str(),
            "{\"categories\":{\"all\":{\"total\":3,\"done\":1,\"pending\":2},"
            "\"character\":{\"total\":0,\"done\":0,\"pending\":0},"
            "\"scenario\":{\"total\":1,\"done\":0,\"pending\":1},"
            "\"support\":{\"total\":2,\"done\":1,\"pending\":1},"
            "\"unclassified\":{\"total\":1,\"done\":0,\"pending\":1}},"
            "\"note\":\"分類はsourceEventsの掲載元URLによる。複数分類の同一本文URLは各分類で数えるが、収集時の重複保存はしない。"
            "掲載元不明は未分類。話者判定ではない。\",\"overlap\":1}");
}

}  // namespace
}  // namespace tov
