/*
 * Runs a staged workflow (collection, verified backup, recheck, final backup) against a scripted
 * browser and checks what it leaves in memory, in workflow-last.json, in the diagnostics and in
 * the logs. A test imports a document, scripts the pages, calls startWorkflow or resumeWorkflow,
 * and then waits in finish() before it asserts anything. A stage hook on the server state records
 * the order of the stages and lets a test stop the workflow or break a file at an exact point.
 * Resume tests can skip the real run by installing an ended state whose backup file and hash they
 * write themselves.
 */
#include "runs/workflow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "backup/backup.h"
#include "backup/export.h"
#include "archive/audit_log.h"
#include "core/files.h"
#include "core/hash.h"
#include "runs/collection_run.h"
#include "runs/recheck_run.h"
#include "runs/testing/task_fixture.h"

namespace tov {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ArchiveDoc;
using testing::transcriptText;
using testing::transcriptURL;

// The number makes each page's text distinct, so storing line(9) for page 1 counts as a changed
// record.
std::string line(int n) { return "台詞その" + std::to_string(n) + "です、よろしく"; }

testing::Json recordJson(int n, const std::string& text) {
  return testing::extensionRecord(transcriptURL(n), "表示中", {text}, "トレーナー");
}

// A document whose queue holds `queue` in that order, `completed` saved, and `records`.
std::string doc(const std::vector<int>& queue, const std::vector<int>& completed,
                const std::vector<testing::Json>& records) {
  // The three lists are independent: a page can be completed without having a record, as in
  // doc({1, 2, 3}, {1, 2, 3}, {}). This lets a test upset one list at a time.
  ArchiveDoc d = ArchiveDoc::empty();
  for (int n : queue) d.queue(n, "話" + std::to_string(n));
  for (int n : completed) d.completed(n);
  for (const testing::Json& r : records) d.record(r);
  return d.str();
}

// Pages 1-2 saved, 3-4 still to collect.
std::string twoSavedTwoNew() { return doc({1, 2, 3, 4}, {1, 2}, {recordJson(1, line(1)), recordJson(2, line(2))}); }

// A valid base from which tests change single fields. The intervals 10 and 20 are the lowest
// accepted values. The limits 20 and 5 lie above the two new and four saved pages, so the goals
// come out as 2 and 4 rather than as the limits.
WorkflowOptions options() {
  WorkflowOptions o;
  o.CollectLimit = 20;
  o.CollectInterval = 10;
  o.RecheckMode = "text";
  o.RecheckLimit = 5;
  o.RecheckInterval = 20;
  return o;
}

// The history without the times.
std::vector<std::string> notes(const WorkflowState& w) {
  // An entry is a time, a blank and the note; cutting after the first blank keeps later blanks. An
  // entry without a blank stays whole, because find gives npos and npos + 1 wraps to 0.
  std::vector<std::string> out;
  for (const auto& l : w.History) out.push_back(l.substr(l.find(' ') + 1));
  return out;
}

// Uses the same serialiser as the checkpoint, so two states can be compared as one string and a
// test can write a checkpoint by hand.
std::string json(const WorkflowState& w) {
  JsonWriter out(true);
  toJson(out, w);
  return out.take();
}

// Adds a record of the stages reached and helpers that read what a workflow left behind. The hook
// uses stages and onStage while a workflow runs, so set onStage before the start and read stages
// after finish().
class WorkflowTest : public testing::TaskFixture {
 protected:
  void SetUp() override {
    TaskFixture::SetUp();
    // The checkpoint test is skipped when the path is missing or is a folder. The
    // unwritable-checkpoint case depends on that, since it puts a folder there in the middle of a
    // run.
    s->workflowStageForTest = [this](const std::string& stage) {
      stages.push_back(stage);
      if (isRegularFile(folder + "/workflow-last.json")) {
        EXPECT_EQ(checkpoint().Stage, stage) << "the checkpoint is written before the stage goes on";
      }
      // Runs after the push and the check, so a callback can ruin the checkpoint without failing
      // this stage's own check, and the stage it stops at is still listed.
      if (onStage) onStage(stage);
    };
  }
  // By default this covers the queue of twoSavedTwoNew. Each page shows line(n), the text its
  // saved record already holds, so a recheck finds no differences.
  void scriptPages(int pages = 4) {
    for (int n = 1; n <= pages; ++n) browser->pages[transcriptURL(n)] = {transcriptText({line(n)}), {}, {}};
  }
  // Needs a successful start before it, since workflowDone must hold a signal to wait on. The
  // state is copied while the shared lock is held, so the caller can inspect the result without
  // locking.
  WorkflowState finish() {
    s->workflowDone->wait();
    std::shared_lock lock(s->mu);
    EXPECT_FALSE(s->run.Running);
    EXPECT_FALSE(s->recheckRun.Running);
    EXPECT_FALSE(s->workflowCancel) << "the cancel function goes with the workflow";
    return s->workflow;
  }
  // A missing or malformed file fails the test but does not end it; the caller then gets a default
  // or partly filled state. Errors convert to true, which is why success is written as
  // EXPECT_FALSE here and for startWorkflow, workflowStep and atomicFile.
  WorkflowState checkpoint() {
    WorkflowState w;
    auto text = readFile(folder + "/workflow-last.json");
    EXPECT_TRUE(text.ok());
    if (text.ok()) {
      EXPECT_FALSE(json::decodeRaw(*text, &w)) << *text;
    }
    return w;
  }
  std::string backupPath(const std::string& name) { return folder + "/verified-backups/" + name; }
  // Filters by category so that entries from elsewhere cannot upset the exact counts. Each result
  // is the level, a blank and the message, and tests expect the oldest first.
  std::vector<std::string> workflowDiagnostics() {
    std::vector<std::string> out;
    for (const auto& e : s->diag.readAll()) {
      if (e.category == "workflow") out.push_back(e.level + " " + e.message);
    }
    return out;
  }
  // Makes `path` unusable as a file by putting a folder with content there.
  static void blockWithFolder(const std::string& path) {
    // The inner folder keeps the path non-empty, so even a plain remove of it fails. Unlike a
    // change of permissions, this also works when the tests run as root.
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path + "/x");
  }
  // Backups cannot be written once their folder is a file.
  void makeBackupsAFile() {
    // The folder has to go first, because a file cannot take the place of a folder that holds
    // backups. A failed ASSERT leaves just this helper, not the calling test.
    std::filesystem::remove_all(folder + "/verified-backups");
    ASSERT_FALSE(atomicFile(folder + "/verified-backups", "x"));
  }

  // Survives a TearDown and SetUp made by hand, so the table tests that repeat workflows clear it
  // at the end of each row.
  std::vector<std::string> stages;
  // Optional; when empty, the stages are recorded but not disturbed.
  std::function<void(const std::string& stage)> onStage;
};

// Rows that break several fields at once fix the order of the checks: with limit 0, mode "x" and
// kind "x" the collection message wins, and with mode and kind both wrong the mode message wins.
TEST_F(WorkflowTest, OptionsAreCheckedInOrder) {
  struct Case {
    std::string name;
    std::function<void(WorkflowOptions&)> change;
    std::string error;  // empty: accepted
  };
  const std::string collect = "収集は1～500件、間隔10～3600秒から指定してください";
  const std::string recheck = "再確認は1～50件、間隔20～3600秒から指定してください";
  // Blanks around the kind are tolerated, while the mode is matched exactly, so " text" and
  // "Branch" are refused. The lower-bounds row leaves the collect interval alone because options()
  // already sets it to 10.
  const Case cases[] = {
      {"defaults", [](WorkflowOptions&) {}, ""},
      {"upper bounds",
       [](WorkflowOptions& o) {
         o.CollectLimit = 500, o.CollectInterval = 3600, o.RecheckLimit = 50, o.RecheckInterval = 3600;
       },
       ""},
      {"lower bounds", [](WorkflowOptions& o) { o.CollectLimit = 1, o.RecheckLimit = 1, o.RecheckInterval = 20; }, ""},
      {"kind with blanks", [](WorkflowOptions& o) { o.Kind = " support "; }, ""},
      {"collect limit 501", [](WorkflowOptions& o) { o.CollectLimit = 501; }, collect},
      {"collect limit 0", [](WorkflowOptions& o) { o.CollectLimit = 0; }, collect},
      {"collect interval 9", [](WorkflowOptions& o) { o.CollectInterval = 9; }, collect},
      {"recheck limit 0", [](WorkflowOptions& o) { o.RecheckLimit = 0; }, recheck},
      {"recheck interval 19", [](WorkflowOptions& o) { o.RecheckInterval = 19; }, recheck},
      {"capital mode", [](WorkflowOptions& o) { o.RecheckMode = "Branch"; }, "再確認の種類が不正です"},
      {"mode with a blank", [](WorkflowOptions& o) { o.RecheckMode = " text"; }, "再確認の種類が不正です"},
      {"unknown kind", [](WorkflowOptions& o) { o.Kind = "people"; }, "収集対象分類が不正です"},
      {"collection first", [](WorkflowOptions& o) { o.CollectLimit = 0, o.RecheckMode = "x", o.Kind = "x"; }, collect},
      {"mode before kind", [](WorkflowOptions& o) { o.RecheckMode = "x", o.Kind = "x"; }, "再確認の種類が不正です"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowOptions o = options();
    c.change(o);
    EXPECT_EQ(validateWorkflowOptions(o).message(), c.error);
  }
}

// The undisturbed run the other tests deviate from: pages 3 and 4 are collected, then the saved
// pages are rechecked.
TEST_F(WorkflowTest, RunsTheFourStagesAndCheckpointsEachChange) {
  importDoc(twoSavedTwoNew());
  scriptPages();
  ASSERT_FALSE(startWorkflow(*s, options()));
  WorkflowState w = finish();

  EXPECT_EQ(w.Stage, "完了");
  EXPECT_EQ(w.Status, "正常終了（差分・要確認は別記録に保持）");
  // A later resume is refused when this differs from the active snapshot.
  EXPECT_EQ(w.Snapshot, s->active);
  EXPECT_FALSE(w.FinishedAt.empty());
  EXPECT_EQ(w.Collected, 2);
  EXPECT_EQ(w.CollectGoal, 2);
  // Two pages saved at import plus two just collected make 4, which is below the recheck limit of
  // 5.
  EXPECT_EQ(w.Reviewed, 4);
  EXPECT_EQ(w.ReviewGoal, 4);
  EXPECT_EQ(w.Differences, 0);
  EXPECT_TRUE(w.BackupVerified);
  EXPECT_TRUE(w.FinalBackupVerified);
  // The final backup is a file of its own and does not replace the one whose hash is recorded for
  // a resume.
  EXPECT_NE(w.BackupFile, w.FinalBackupFile);
  auto first = readFile(backupPath(w.BackupFile));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(w.BackupSHA256, sha256Hex(*first));
  EXPECT_TRUE(fileExists(backupPath(w.FinalBackupFile)));
  // The hook is not called for end states such as 完了, so 最終保全 is the last entry even though the
  // state has moved on.
  EXPECT_THAT(stages, ElementsAre("本文収集", "保全検証", "保全確認済み", "原典再確認", "最終保全"));
  // Seven notes against five stages: the opening reservation and the closing summary are added
  // outside them.
  EXPECT_THAT(notes(w), ElementsAre("新規収集2件→検証済みバックアップ→text再確認最大5件を予約", "① 本文収集を開始",
                                    "② 収集結果の完全バックアップをローカル保存・検証",
                                    "収集後バックアップ検証成功：" + w.BackupFile, "③ 保存済み原典を優先度順に再確認",
                                    "④ 再確認結果を含む完全バックアップを作成し読戻し",
                                    "連続実行完了：新規本文2件・再確認4件・差分/要確認0件。バックアップ検証済み"));
  EXPECT_EQ(json(checkpoint()), json(w)) << "the file holds the final state";
  auto diags = workflowDiagnostics();
  // As many diagnostics as history notes, though the opening one is worded differently from its
  // note.
  ASSERT_EQ(diags.size(), 7u);
  EXPECT_EQ(diags[0], "info 順番待ち連続実行を開始：収集2件／再確認5件／text");
  EXPECT_EQ(diags[6], "info 連続実行完了：新規本文2件・再確認4件・差分/要確認0件。バックアップ検証済み");
  // One line for each page handled: two collected, four rechecked. The two logs are counted apart
  // although both names end in .ndjson.
  EXPECT_EQ(logLines(".ndjson").size(), 2u);
  EXPECT_EQ(logLines(".recheck.ndjson").size(), 4u);
  EXPECT_FALSE(resumeCandidate(*s)) << "a finished workflow is not resumed";
}

// With a collect limit of 1, one of the two new pages is left uncollected and the workflow still
// completes. 再確認対象なし takes the place of 原典再確認 in the order.
TEST_F(WorkflowTest, NothingDueForARecheckGoesStraightToTheFinalBackup) {
  importDoc(twoSavedTwoNew());
  scriptPages();
  WorkflowOptions o = options();
  o.Kind = "unclassified";
  o.RecheckMode = "combined";
  o.CollectLimit = 1;
  // Plain pages without any audit give a combined recheck nothing to look at.
  ASSERT_FALSE(startWorkflow(*s, o));
  WorkflowState w = finish();
  EXPECT_EQ(w.Stage, "完了") << w.Status;
  EXPECT_EQ(w.Collected, 1);
  EXPECT_EQ(w.Reviewed, 0);
  EXPECT_FALSE(s->recheckDone.has_value()) << "no recheck was started";
  EXPECT_THAT(stages, ElementsAre("本文収集", "保全検証", "保全確認済み", "再確認対象なし", "最終保全"));
  // Entry 4 comes after the reservation, the two notes for collection and backup, and the note on
  // the verified backup.
  EXPECT_EQ(notes(w)[4], "③ 再確認候補0件のためアクセスせず最終保全へ");
}

// A stop lets a backup in progress finish, so a stop in 保全検証 still reaches 保全確認済み with a verified
// backup. A stop during the final backup ends as 停止 with both backups verified.
TEST_F(WorkflowTest, StopAtEachStageEndsStoppedWithoutALeftOverRun) {
  struct Case {
    std::string stage;
    std::function<void(ServerState&)> stop;
    bool backupVerified, finalVerified;
    std::string lastStage;  // a backup under way is finished first
  };
  const Case cases[] = {
      {"本文収集", stopWorkflow, false, false, "本文収集"},
      {"本文収集", stopRun, false, false, "本文収集"},  // the collection's own stop ends the workflow too
      {"保全検証", stopWorkflow, true, false, "保全確認済み"},
      {"原典再確認", stopWorkflow, true, false, "原典再確認"},
      {"原典再確認", stopRecheck, true, false, "原典再確認"},
      {"最終保全", stopWorkflow, true, true, "最終保全"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    // Rebuilds the fixture for each row, since the framework's own pair encloses the whole loop.
    // SetUp also installs the stage hook on the new server state.
    TearDown();
    SetUp();
    importDoc(twoSavedTwoNew());
    scriptPages();
    bool fired = false;
    onStage = [this, &c, &fired](const std::string& stage) {
      if (stage != c.stage) return;
      // The hook fires as the stage begins. stopRun and stopRecheck act on a run, so in these two
      // stages the stop waits for the first capture.
      if (stage == "本文収集" || stage == "原典再確認") {
        // Stop once the run has its first page in hand.
        browser->onCall = [this, &c, &fired](const std::string& call) {
          // The flag is set before the stop, so later captures do not stop again. It is captured
          // by reference and must outlive the workflow, which finish() ensures within the row.
          if (!fired && call.rfind("capture", 0) == 0) fired = true, c.stop(*s);
        };
      } else {
        c.stop(*s);
      }
    };
    ASSERT_FALSE(startWorkflow(*s, options()));
    WorkflowState w = finish();
    EXPECT_EQ(w.Stage, "停止");
    EXPECT_EQ(w.Status, "停止しました（次の工程へ進みません）");
    EXPECT_EQ(notes(w).back(), "停止要求を受けたため次工程を開始しません");
    EXPECT_EQ(stages.back(), c.lastStage) << "no stage after the stop";
    EXPECT_EQ(w.BackupVerified, c.backupVerified);
    EXPECT_EQ(w.FinalBackupVerified, c.finalVerified);
    std::shared_lock lock(s->mu);
    // The workflow takes its count from the run even when it was cut short. The test compares the
    // two instead of fixing a number.
    EXPECT_EQ(w.Collected, s->run.Done);
    if (c.stage == "原典再確認") {
      EXPECT_EQ(w.Reviewed, s->recheckRun.Done);
    }
    // Calls to resumeCandidate are made without mu held throughout these tests; one thread must
    // not take a shared mutex twice.
    lock.unlock();
    // A resume fits only between the two backups: not after a stop in collection, yes after one in
    // 保全検証 or 原典再確認, and no longer once the final backup is verified.
    EXPECT_EQ(resumeCandidate(*s), c.backupVerified && !c.finalVerified);
    stages.clear();
  }
}

// Failures end in 安全停止, unlike a requested stop, and the status names the step that failed.
TEST_F(WorkflowTest, AnUncleanStageOrAFailedWriteEndsInASafeStop) {
  struct Case {
    std::string name;
    std::function<void(const std::string& stage)> onStage;
    std::string status;
    std::string lastStage;  // the last stage reached
  };
  // The callbacks capture the test object rather than the browser, so they reach the browser
  // rebuilt for the row. In the first row page 3 succeeds and page 4 fails, which gives one page
  // of two.
  const Case cases[] = {
      {"collection fails on a page",
       [this](const std::string&) { browser->pages[transcriptURL(4)].captureError = Error::msg("画面が読めません"); },
       "収集工程が正常に完了しませんでした", "本文収集"},
      {"first backup fails",
       [this](const std::string& stage) {
         if (stage == "保全検証") makeBackupsAFile();
       },
       "バックアップ検証失敗：再確認は未実行", "保全検証"},
      {"recheck fails on a page",
       [this](const std::string& stage) {
         if (stage == "原典再確認") browser->pages[transcriptURL(1)].captureError = Error::msg("画面が読めません");
       },
       "再確認工程が正常に完了しませんでした", "原典再確認"},
      {"final backup fails",
       [this](const std::string& stage) {
         if (stage == "最終保全") makeBackupsAFile();
       },
       "最終バックアップ検証失敗", "最終保全"},
      {"checkpoint not writable",
       [this](const std::string& stage) {
         // The block comes after 保全検証 has written its checkpoint, so the write for 保全確認済み is the
         // one that fails, and the hook still sees that stage.
         if (stage == "保全検証") blockWithFolder(folder + "/workflow-last.json");
       },
       "工程状態の保存失敗", "保全確認済み"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    importDoc(twoSavedTwoNew());
    scriptPages();
    onStage = c.onStage;
    ASSERT_FALSE(startWorkflow(*s, options()));
    WorkflowState w = finish();
    EXPECT_EQ(w.Stage, "安全停止");
    EXPECT_EQ(w.Status, c.status);
    EXPECT_EQ(stages.back(), c.lastStage);
    std::string last = notes(w).back();
    std::shared_lock lock(s->mu);
    if (c.name == "collection fails on a page") {
      // The note quotes the run's own status, followed by one page done of a goal of two.
      EXPECT_EQ(last, "収集終了判定：" + s->run.Status + " (1/2)。再確認を起動しません");
      EXPECT_FALSE(w.BackupVerified) << "no backup after an unclean collection";
      EXPECT_EQ(w.Collected, 1);
    } else if (c.name == "recheck fails on a page") {
      // Just the goal of 4 is fixed. Done and Errors are read from the run, so the row does not
      // depend on where page 1 comes in the recheck order.
      EXPECT_EQ(last, "再確認終了判定：" + s->recheckRun.Status + " (" + std::to_string(s->recheckRun.Done) +
                          "/4)、エラー" + std::to_string(s->recheckRun.Errors) + "。既存本文は保持");
    } else if (c.name == "first backup fails") {
      EXPECT_FALSE(s->recheckDone.has_value()) << "the recheck never starts";
    }
    lock.unlock();
    auto diags = workflowDiagnostics();
    // Here the closing note is followed by an error for the failed write, and there is no readable
    // checkpoint to compare.
    if (c.name == "checkpoint not writable") {
      EXPECT_THAT(diags.back(), StartsWith("error 工程状態の保存失敗："));
    } else {
      EXPECT_THAT(diags.back(), HasSubstr(" " + last));
      EXPECT_EQ(checkpoint().Status, c.status);
    }
    stages.clear();
  }
}

// The stage 完了 serves as a marker: if it is unchanged and no checkpoint file exists, the refusal
// came before anything was written.
TEST_F(WorkflowTest, RefusedStartsLeaveTheLastStateAlone) {
  struct Case {
    std::string name;
    std::function<void(WorkflowOptions&)> setUp;
    std::string error;
  };
  const Case cases[] = {
      {"bad options", [](WorkflowOptions& o) { o.RecheckMode = ""; }, "再確認の種類が不正です"},
      {"collection running", [this](WorkflowOptions&) { s->run.Running = true; }, "ほかの処理が実行中です"},
      {"recheck running", [this](WorkflowOptions&) { s->recheckRun.Running = true; }, "ほかの処理が実行中です"},
      {"closing", [this](WorkflowOptions&) { s->closing = true; }, "ほかの処理が実行中です"},
      {"previous workflow still ending", [this](WorkflowOptions&) { s->workflowDone = DoneSignal(); },
       "前の連続実行の終了処理中です"},
      {"no archive", [this](WorkflowOptions&) { s->arc = nullptr; }, "先に原典を取り込んでください"},
      {"nothing of the kind", [](WorkflowOptions& o) { o.Kind = "support"; },
       "未収集URLがありません。次の処理は開始しません"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    importDoc(twoSavedTwoNew());
    WorkflowOptions o = options();
    {
      // The rows change shared state, so they run under mu. The block ends before startWorkflow is
      // called, so the call is made without the lock.
      std::unique_lock lock(s->mu);
      s->workflow.Stage = "完了";
      c.setUp(o);
    }
    EXPECT_EQ(startWorkflow(*s, o).message(), c.error);
    std::unique_lock lock(s->mu);
    EXPECT_EQ(s->workflow.Stage, "完了");
    EXPECT_FALSE(fileExists(folder + "/workflow-last.json"));
    // These flags and the signal belong to no real task, so nothing would ever clear them; a
    // teardown waiting on them would hang.
    s->run.Running = s->recheckRun.Running = false;
    s->workflowDone.reset();
  }

  // An empty browser path is the one obstacle here, because the archive is shared with the main
  // server state and the options are valid.
  ServerState noBrowser(folder, "");
  {
    std::unique_lock lock(noBrowser.mu);
    noBrowser.arc = s->arc;
    noBrowser.active = s->active;
  }
  EXPECT_EQ(startWorkflow(noBrowser, options()).message(), "Chrome/Edgeが見つかりません");

  // With both queued pages saved, the start is refused even though a recheck would still have
  // pages to visit.
  importDoc(doc({1, 2}, {1, 2}, {recordJson(1, line(1)), recordJson(2, line(2))}));
  EXPECT_EQ(startWorkflow(*s, options()).message(), "未収集URLがありません。次の処理は開始しません");
}

// Calls workflowStep and workflowFinish directly, with no workflow running, to pin their effect on
// the history, the checkpoint and the diagnostics.
TEST_F(WorkflowTest, StagesKeepThirtyTwoHistoryLinesAndAlwaysRewriteTheCheckpoint) {
  {
    std::unique_lock lock(s->mu);
    // Fills the history to its limit, so the next note pushes out 行0 and leaves 行1 in front.
    for (int i = 0; i < 32; ++i) s->workflow.History.push_back("t 行" + std::to_string(i));
  }
  ASSERT_FALSE(workflowStep(*s, "本文収集", "原典収集中", "次の行"));
  WorkflowState w = checkpoint();
  ASSERT_EQ(w.History.size(), 32u);
  EXPECT_EQ(w.History.items().front(), "t 行1");
  EXPECT_EQ(notes(w).back(), "次の行");

  // With an empty note the checkpoint still takes the new stage and status, but neither the
  // history nor the diagnostics grow.
  ASSERT_FALSE(workflowStep(*s, "保全検証", "状態だけ", ""));
  w = checkpoint();
  EXPECT_EQ(w.Stage, "保全検証");
  EXPECT_EQ(w.Status, "状態だけ");
  EXPECT_EQ(notes(w).back(), "次の行") << "an empty note adds no line";
  EXPECT_EQ(workflowDiagnostics(), std::vector<std::string>{"info 次の行"});

  blockWithFolder(folder + "/workflow-last.json");
  EXPECT_TRUE(workflowStep(*s, "保全検証", "書けない", "")) << "a failed write is the caller's signal to stop";
  // The end is recorded in memory even though the checkpoint cannot be saved; otherwise the
  // workflow would count as running from then on.
  workflowFinish(*s, "安全停止", "終わり", "保存できないまま終了");
  std::shared_lock lock(s->mu);
  EXPECT_FALSE(s->workflow.Running);
  EXPECT_FALSE(s->workflow.FinishedAt.empty());
  // There is a single error entry for two failed writes: workflowStep just returns its error, and
  // workflowFinish logs its own after the closing note.
  EXPECT_THAT(workflowDiagnostics(),
              ElementsAre("info 次の行", "info 保存できないまま終了", StartsWith("error 工程状態の保存失敗：")));
}

TEST_F(WorkflowTest, TheCheckpointSurvivesARestartWithoutRestarting) {
  importDoc(twoSavedTwoNew());
  WorkflowState running;
  running.Running = true;
  running.Stage = "原典再確認";
  running.Status = "優先対象を再確認中";
  running.Snapshot = s->active;
  running.StartedAt = "2026-01-01T00:00:00Z";
  running.Config = options();
  running.BackupVerified = true;
  // A full history shows that loading appends its restart line without dropping the oldest, unlike
  // workflowStep: 32 becomes 33.
  for (int i = 0; i < 32; ++i) running.History.push_back("t 行" + std::to_string(i));

  struct Case {
    std::string name;
    std::string file;      // the checkpoint's content
    std::string snapshot;  // the loaded snapshot
    std::string stage;     // shown after the load; empty: the zero state
    std::string stageOnDisk;
  };
  WorkflowState other = running;
  other.Running = false;
  other.Stage = "停止";
  other.Snapshot = "snapshot-other";
  // An interrupted run is relabelled in memory and on disk. A record of another snapshot is
  // relabelled in memory alone, and just when an archive is loaded, so the disk keeps 停止. Content
  // that cannot be decoded gives the zero state.
  const Case cases[] = {
      {"running at the restart", json(running), s->active, "中断", "中断"},
      {"another snapshot", json(other), s->active, "別アーカイブの過去記録", "停止"},
      {"another snapshot, none loaded", json(other), "", "停止", "停止"},
      {"not JSON", "{\"running\":tru", s->active, "", ""},
      {"wrong shape", "[1,2]", s->active, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(atomicFile(folder + "/workflow-last.json", c.file));
    // A second server state on the same folder plays the restarted program; it shares the
    // checkpoint file but none of the first one's memory.
    ServerState restarted(folder, "/usr/bin/chromium-fake");
    if (!c.snapshot.empty()) {
      restarted.arc = s->arc;
      restarted.active = c.snapshot;
    }
    loadWorkflowCheckpoint(restarted);
    const WorkflowState& w = restarted.workflow;
    EXPECT_EQ(w.Stage, c.stage);
    EXPECT_FALSE(w.Running);
    EXPECT_FALSE(restarted.workflowDone.has_value()) << "nothing is started";
    if (c.stage.empty()) {
      EXPECT_EQ(*readFile(folder + "/workflow-last.json"), c.file) << "left as it was";
      // The checks below decode the checkpoint, which these two rows make impossible on purpose.
      continue;
    }
    WorkflowState disk = checkpoint();
    EXPECT_EQ(disk.Stage, c.stageOnDisk);
    EXPECT_FALSE(disk.Running);
    if (c.stage == "中断") {
      EXPECT_EQ(w.Status, "前回の実行が中断されました（自動再開なし）");
      ASSERT_EQ(w.History.size(), 33u) << "the restart line is added beyond 32";
      EXPECT_EQ(notes(w).back(), "再起動検知。保存済みの原典だけ保持し、工程は自動再開しません。");
      EXPECT_EQ(json(disk), json(w));
    }
    if (c.stage == "別アーカイブの過去記録") {
      EXPECT_EQ(w.Status, "別アーカイブの実行記録です（自動実行なし）");
    }
  }
}

// ---- Resume. ----

class WorkflowResumeTest : public WorkflowTest {
 protected:
  // A workflow that ended after its first backup, as the checkpoint shows it.
  WorkflowState endedAfterBackup(const std::string& backupText, const std::string& name) {
    // Writes the backup and records its hash, so file and state agree until a caller changes one.
    // A repeated name overwrites the file. The snapshot is the one active now, so a later import
    // calls for setting it again.
    std::filesystem::create_directories(folder + "/verified-backups");
    EXPECT_FALSE(atomicFile(backupPath(name), backupText));
    WorkflowState w;
    w.Stage = "停止";
    w.Snapshot = s->active;
    w.StartedAt = "2026-01-01T00:00:00Z";
    w.Config = options();
    w.Collected = 2;
    w.CollectGoal = 2;
    w.BackupVerified = true;
    w.BackupFile = name;
    w.BackupSHA256 = sha256Hex(backupText);
    return w;
  }
  // Takes mu itself, so the caller must not hold it.
  void install(const WorkflowState& w) {
    std::unique_lock lock(s->mu);
    s->workflow = w;
  }
  // Gives the live archive's current text, which serves as a backup that matches it. It reads
  // without mu, so call it while no task is running.
  std::string exported() {
    auto text = exportArchive(s->arc.get());
    EXPECT_TRUE(text.ok());
    return text.ok() ? *text : "";
  }
  // Carries the prefix that verifyResumeBackup demands; resumeCandidate does not look at it.
  const std::string kName = "Tolvane_Studio_full_backup_20260101T000000.000000000Z.json";
};

// Saved pages and records may have grown since the backup, but what it holds must still be there
// unchanged. The queue must have kept its length: 3 or 5 entries against 4 now give the same
// message.
TEST_F(WorkflowResumeTest, TheBackupMustBeAnEarlierStateOfTheArchive) {
  const std::string current =
      doc({1, 2, 3, 4}, {1, 2, 3}, {recordJson(1, line(1)), recordJson(2, line(2)), recordJson(3, line(3))});
  importDoc(current);
  struct Case {
    std::string name;
    std::string backup;
    std::function<void(WorkflowState&)> change;
    std::string error;
  };
  const std::string fewer = "現在の原典にバックアップより少ない記録があります。再開しません";
  // The spacing row swaps the nine characters {"queue": for a spaced form, so the comparison must
  // work on decoded values. In the lost-page row both sides have three saved pages, so the count
  // passes and the absent page 4 is what is found. Clearing the hash skips that check but not the
  // comparison of records.
  const Case cases[] = {
      {"the same document", current, nullptr, ""},
      {"an earlier state", doc({1, 2, 3, 4}, {1, 2}, {recordJson(1, line(1)), recordJson(2, line(2))}), nullptr, ""},
      {"spacing differs", "{\n  \"queue\": " + current.substr(9), nullptr, ""},
      {"no hash recorded, still compared",
       doc({1, 2, 3, 4}, {1, 2, 3},
           {recordJson(1, line(1)), recordJson(2, "別の台詞です、はい"), recordJson(3, line(3))}),
       [](WorkflowState& w) { w.BackupSHA256.clear(); }, "過去の原典本文2件目が変更されています。安全停止します"},
      {"hash differs", current, [](WorkflowState& w) { w.BackupSHA256 = std::string(64, '0'); },
       "バックアップのSHA-256が実行時記録と一致しません"},
      {"name without the prefix", current, [](WorkflowState& w) { w.BackupFile = "backup.json"; },
       "再開対象のバックアップ名が不正です"},
      {"name with a folder", current, [](WorkflowState& w) { w.BackupFile = "x/" + w.BackupFile; },
       "再開対象のバックアップ名が不正です"},
      {"queue grew since", doc({1, 2, 3}, {1, 2, 3}, {}), nullptr, fewer},
      {"queue shrank since", doc({1, 2, 3, 4, 5}, {1}, {}), nullptr, fewer},
      {"more records than now",
       doc({1, 2, 3, 4}, {1, 2, 3},
           {recordJson(1, line(1)), recordJson(2, line(2)), recordJson(3, line(3)), recordJson(4, line(4))}),
       nullptr, fewer},
      {"queue reordered", doc({2, 1, 3, 4}, {1, 2}, {}), nullptr, "登録URL順序がバックアップから変化しました"},
      {"a saved page lost", doc({1, 2, 3, 4}, {1, 2, 4}, {}), nullptr, "保存済みURLが現在の原典から消失しています"},
      {"first record changed", doc({1, 2, 3, 4}, {1}, {recordJson(1, line(9))}), nullptr,
       "過去の原典本文1件目が変更されています。安全停止します"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is written anew with a matching hash for each row; the hash rows then change the
    // state alone.
    WorkflowState w = endedAfterBackup(c.backup, kName);
    if (c.change) c.change(w);
    EXPECT_EQ(verifyResumeBackup(*s, w).message(), c.error);
  }

  // The recorded hash matches this cut-off text, so the hash check passes and the JSON decoding is
  // what fails.
  WorkflowState w = endedAfterBackup("{\"queue\":", kName);
  EXPECT_THAT(verifyResumeBackup(*s, w).message(), StartsWith("バックアップのJSON復元に失敗: "));
  std::filesystem::remove(backupPath(kName));
  EXPECT_THAT(verifyResumeBackup(*s, w).message(), StartsWith("収集後バックアップが見つかりません: "));
}

// A page collected by hand between the first backup and the resume goes to
// the middle of the export (after the document's records, before the branch
// records); the backup is still an earlier state. A changed branch record is
// named by its section, and a resume so refused is not offered again.
TEST_F(WorkflowResumeTest, APageCollectedSinceTheBackupDoesNotBlockTheResume) {
  importDoc(twoSavedTwoNew());
  auto record = [](int n, const std::string& branch, const std::string& text) {
    Record r;
    r.url = transcriptURL(n);
    r.branch = branch;
    r.jpLines = {text};
    r.parseVersion = "desktop-test";
    return r;
  };
  // The audit has to pass checkAudit before it is stored. An ASSERT in here leaves just the
  // lambda, so the test would go on after a failure.
  auto storeAudit = [&](const std::string& text) {
    BranchAuditDelta a{transcriptURL(1), "2026-01-01T00:00:00Z", "s", {1}, {1}, "", {record(1, "結果1", text)}};
    auto checked = checkAudit(a);
    ASSERT_TRUE(checked.ok()) << checked.error().message();
    std::unique_lock lock(s->mu);
    ASSERT_FALSE(storeBranchAudit(s->arc.get(), folder, s->active, *checked));
  };
  storeAudit("分岐の台詞です");
  // Taken after the audit and before page 3 is stored. The backup has two document records and one
  // branch record; page 3 then goes between them, so the backup's third record is the archive's
  // fourth.
  WorkflowState w = endedAfterBackup(exported(), kName);
  {
    std::unique_lock lock(s->mu);
    ASSERT_FALSE(storeDelta(s->arc.get(), folder, s->active,
                            Delta{transcriptURL(3), {record(3, "表示中", "手で集めた台詞")}, "2026-01-02T00:00:00Z"}));
  }
  EXPECT_EQ(verifyResumeBackup(*s, w).message(), "");

  // The backup's branch record no longer matches the archive's.
  importDoc(twoSavedTwoNew());
  storeAudit("別の分岐の台詞です");
  {
    std::unique_lock lock(s->mu);
    ASSERT_FALSE(storeDelta(s->arc.get(), folder, s->active,
                            Delta{transcriptURL(3), {record(3, "表示中", "手で集めた台詞")}, "2026-01-02T00:00:00Z"}));
  }
  // Ties the state to the snapshot of the second import. Otherwise the resume could be refused for
  // its snapshot before any record is compared.
  w.Snapshot = s->active;
  install(w);
  // The offer does not compare contents, so it stands until an attempt finds the mismatch.
  EXPECT_TRUE(resumeCandidate(*s));
  const std::string refused = "過去の分岐記録1件目（収集記録0件の後）が現在の原典と一致しません。安全停止します";
  EXPECT_EQ(resumeWorkflow(*s, 0).message(), refused);
  EXPECT_FALSE(resumeCandidate(*s));
  std::shared_lock lock(s->mu);
  // Unlike the hash mismatch in RefusedResumesChangeNothing, a changed record is written into the
  // state, and this stage withdraws the offer.
  EXPECT_EQ(s->workflow.Stage, kStageResumeImpossible);
  EXPECT_EQ(s->workflow.Status, refused);
}

// The offer looks at the state and at whether the backup file exists. Rows change one condition
// each on a base that qualifies.
TEST_F(WorkflowResumeTest, ResumeIsOfferedOnlyForAnEndedWorkflowWithItsBackup) {
  importDoc(twoSavedTwoNew());
  const WorkflowState base = endedAfterBackup(exported(), kName);
  struct Case {
    std::string name;
    std::function<void(WorkflowState&)> change;
    bool offered;
  };
  const Case cases[] = {
      {"stopped after the first backup", nullptr, true},
      {"interrupted", [](WorkflowState& w) { w.Stage = "中断"; }, true},
      {"safe stop", [](WorkflowState& w) { w.Stage = "安全停止"; }, true},
      {"name without the prefix is offered", [](WorkflowState& w) { w.BackupFile = "other.json"; }, true},
      {"finished", [](WorkflowState& w) { w.Stage = "完了"; }, false},
      {"final backup verified", [](WorkflowState& w) { w.FinalBackupVerified = true; }, false},
      {"other archive", [](WorkflowState& w) { w.Stage = "別アーカイブの過去記録"; }, false},
      {"other snapshot", [](WorkflowState& w) { w.Snapshot = "snapshot-x"; }, false},
      {"no verified backup", [](WorkflowState& w) { w.BackupVerified = false; }, false},
      {"running", [](WorkflowState& w) { w.Running = true; }, false},
      {"bad mode", [](WorkflowState& w) { w.Config.RecheckMode = "all"; }, false},
      {"folder part", [this](WorkflowState& w) { w.BackupFile = "../verified-backups/" + kName; }, false},
      {"dots", [](WorkflowState& w) { w.BackupFile = "..other.json"; }, false},
      {"file gone", [](WorkflowState& w) { w.BackupFile = "Tolvane_Studio_full_backup_gone.json"; }, false},
  };
  // Both files exist, so these rows turn on the name alone: other.json is offered, and
  // ..other.json is refused for its dots. The row with a folder part likewise points at a real
  // file.
  ASSERT_FALSE(atomicFile(backupPath("other.json"), "{}"));
  ASSERT_FALSE(atomicFile(backupPath("..other.json"), "{}"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowState w = base;
    if (c.change) c.change(w);
    install(w);
    EXPECT_EQ(resumeCandidate(*s), c.offered);
  }
  // The unchanged base was offered in the first row, so the running recheck is the sole reason for
  // the refusal.
  install(base);
  {
    std::unique_lock lock(s->mu);
    s->recheckRun.Running = true;
  }
  EXPECT_FALSE(resumeCandidate(*s)) << "not while a run is going";
}

TEST_F(WorkflowResumeTest, RefusedResumesChangeNothing) {
  importDoc(twoSavedTwoNew());
  const WorkflowState base = endedAfterBackup(exported(), kName);
  struct Case {
    std::string name;
    int limit;
    std::function<void(WorkflowState&)> change;
    std::string error;
  };
  const std::string none = "このアーカイブには再開できる検証済みバックアップ工程がありません";
  // A limit of 0 passes the range check, so those rows reach the later checks, while 51 and -1 do
  // not. The row with a running collection also names an absent file, and its busy message shows
  // that this check comes before the file is read.
  const Case cases[] = {
      {"limit 51", 51, nullptr, "再開時の最大件数は1～50件です"},
      {"limit -1", -1, nullptr, "再開時の最大件数は1～50件です"},
      {"collection running, no file read", 0,
       [this](WorkflowState& w) {
         s->run.Running = true;
         w.BackupFile = "Tolvane_Studio_full_backup_gone.json";
       },
       "ほかの処理が実行中です"},
      {"finished", 0, [](WorkflowState& w) { w.Stage = "完了"; }, none},
      {"final backup verified", 0, [](WorkflowState& w) { w.FinalBackupVerified = true; }, none},
      {"other snapshot", 0, [](WorkflowState& w) { w.Snapshot = "snapshot-x"; }, none},
      {"stored interval out of bounds", 0, [](WorkflowState& w) { w.Config.RecheckInterval = 5; },
       "再確認は1～50件、間隔20～3600秒から指定してください"},
      {"backup changed", 0, [](WorkflowState& w) { w.BackupSHA256 = std::string(64, 'a'); },
       "バックアップのSHA-256が実行時記録と一致しません"},
      {"previous task still ending", 0, [this](WorkflowState&) { s->workflowDone = DoneSignal(); },
       "前工程の終了処理中です"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowState w = base;
    {
      // The change runs under mu because some rows also alter the server state. It comes before
      // the install, so w is exactly what the state must still equal afterwards.
      std::unique_lock lock(s->mu);
      if (c.change) c.change(w);
      s->workflow = w;
    }
    EXPECT_EQ(resumeWorkflow(*s, c.limit).message(), c.error);
    std::unique_lock lock(s->mu);
    // Comparing the whole serialised state also catches a change in a field that no row names.
    EXPECT_EQ(json(s->workflow), json(w));
    s->run.Running = false;
    s->workflowDone.reset();
  }
  EXPECT_FALSE(fileExists(folder + "/workflow-last.json"));

  // No other thread knows this server state, so its fields are set without the lock.
  ServerState noBrowser(folder, "");
  noBrowser.arc = s->arc;
  noBrowser.active = s->active;
  noBrowser.workflow = base;
  EXPECT_EQ(resumeWorkflow(noBrowser, 0).message(), "Chrome/Edgeを確認できません。ブラウザーを確認してください");
}

TEST_F(WorkflowResumeTest, AStoppedWorkflowResumesFromTheRecheck) {
  importDoc(twoSavedTwoNew());
  scriptPages();
  // Stops after the backup is verified and before the recheck starts, so both new pages are
  // collected and the recheck is still to do.
  onStage = [this](const std::string& stage) {
    if (stage == "保全確認済み") stopWorkflow(*s);
  };
  ASSERT_FALSE(startWorkflow(*s, options()));
  WorkflowState stopped = finish();
  ASSERT_EQ(stopped.Stage, "停止");
  ASSERT_TRUE(resumeCandidate(*s));
  // Moving the file away and back shows that the offer depends on the file at the time of the
  // call, not on the recorded state alone.
  std::filesystem::rename(backupPath(stopped.BackupFile), backupPath(stopped.BackupFile) + ".away");
  EXPECT_FALSE(resumeCandidate(*s)) << "not without its backup";
  std::filesystem::rename(backupPath(stopped.BackupFile) + ".away", backupPath(stopped.BackupFile));

  // The resumed workflow passes 保全確認済み again, so the old callback would stop it a second time.
  onStage = nullptr;
  stages.clear();
  browser->calls.clear();
  // The 7 replaces the configured recheck limit of 5 and is stored in the workflow's options.
  ASSERT_FALSE(resumeWorkflow(*s, 7));
  WorkflowState w = finish();
  EXPECT_EQ(w.Stage, "完了") << w.Status;
  EXPECT_EQ(w.StartedAt, stopped.StartedAt);
  EXPECT_EQ(w.Config.RecheckLimit, 7);
  EXPECT_EQ(w.Collected, 2);
  EXPECT_EQ(w.Reviewed, 4);
  EXPECT_NE(w.BackupFile, stopped.BackupFile) << "a later resume verifies the newer backup";
  EXPECT_EQ(w.BackupSHA256, sha256Hex(*readFile(backupPath(w.BackupFile))));
  EXPECT_TRUE(w.FinalBackupVerified);
  // The resume enters at 保全確認済み, with no collection stage and no 保全検証 before it.
  EXPECT_THAT(stages, ElementsAre("保全確認済み", "原典再確認", "最終保全"));
  std::vector<std::string> all = notes(w);
  // Skips the five notes of the stopped run. The resume adds five more, and ten is well below the
  // limit of 32, so none was dropped and the offset holds.
  std::vector<std::string> after(all.begin() + static_cast<long>(stopped.History.size()), all.end());
  EXPECT_THAT(after, ElementsAre("ユーザー操作で③再確認最大7件からの再開を要求。既存収集は再実行しません",
                                 "再開直前のバックアップSHA-256と読戻し検証に合格。本文収集は省略",
                                 "③ 保存済み原典を優先度順に再確認", "④ 再確認結果を含む完全バックアップを作成し読戻し",
                                 "連続実行完了：新規本文2件・再確認4件・差分/要確認0件。バックアップ検証済み"));
  // The log still has the two lines of the first run.
  EXPECT_EQ(logLines(".ndjson").size(), 2u) << "nothing is collected again";
  EXPECT_FALSE(resumeCandidate(*s));
}

}  // namespace
}  // namespace tov
