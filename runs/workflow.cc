/*
 * Chains a collection, a backup, a recheck and a final backup on one background thread, and stops
 * at the first stage that fails or falls short. startWorkflow checks the exclusions, claims the
 * slots and writes the first checkpoint before the thread starts; executeWorkflow then drives the
 * stages, and its second half is shared with a resume. Progress lives in s.workflow, guarded by
 * s.mu. Each update copies that state under the lock and writes the copy to disk after releasing
 * it, so file work does not block readers. Cancellation is noticed between stages and while
 * waiting for a managed task.
 */
#include "runs/workflow.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "archive/recheck_index.h"
#include "backup/backup.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "runs/collection_run.h"
#include "runs/recheck_run.h"
#include "archive/status_texts.h"
#include "runs/task_runner.h"
#include "runs/workflow_internal.h"

namespace tov {
namespace {

// History lines the workflow keeps through its stage changes.
const size_t kHistoryLines = taskInfo(TaskId::kWorkflow).historyLines;

std::string checkpointPath(const ServerState& s) { return joinPath(s.folder, kWorkflowCheckpoint); }

// The stop check: a cancelled workflow ends as stopped before its next stage.
bool stopped(ServerState& s, const Context& ctx) {
  if (!ctx.done()) return false;
  workflowFinish(s, "停止", "停止しました（次の工程へ進みません）", "停止要求を受けたため次工程を開始しません");
  return true;
}

// A stage change whose checkpoint cannot be written ends the workflow.
bool step(ServerState& s, const std::string& stage, const std::string& status, const std::string& note) {
  if (Error e = workflowStep(s, stage, status, note)) {
    workflowFinish(s, "安全停止", "工程状態の保存失敗", e.message());
    return false;
  }
  return true;
}

// Waits for the managed task `task` to end. A stop of the workflow
// meanwhile cancels the task, and the wait goes on until it has ended: the
// workflow never leaves a task behind it.
void waitForRun(ServerState& s, const Context& ctx, TaskId task) {
  const TaskInfo& t = taskInfo(task);
  std::optional<DoneSignal> done;
  {
    // The signal is copied out and waited on without the lock: the task needs the write lock to
    // finish, so waiting while holding mu would deadlock.
    std::shared_lock lock(s.mu);
    done = s.*t.done;
  }
  if (!done) return;
  // The wait runs in 50 ms slices so that a stop of the workflow is noticed while the task is
  // still running.
  while (!done->waitFor(std::chrono::milliseconds(50))) {
    if (!ctx.done()) continue;
    CancelFunc cancel;
    {
      // The cancel function is read only now because the runner clears it when the task finishes.
      // An empty one means the task is already past its final state, and the wait below covers the
      // rest of its ending.
      std::shared_lock lock(s.mu);
      cancel = s.*t.cancel;
    }
    if (cancel) cancel();
    done->wait();
    return;
  }
}

// The collection, its judgement, the first backup; then the recheck and the
// final backup.
void executeWorkflow(ServerState& s, const Context& ctx, const WorkflowOptions& o) {
  if (stopped(s, ctx)) return;
  if (!step(s, "本文収集", "原典収集中", "① 本文収集を開始")) return;
  if (Error e = startRunForCategoryWithBranchesManaged(s, o.CollectLimit, std::chrono::seconds(o.CollectInterval),
                                                       o.Kind, o.AutoBranches, true)) {
    return workflowFinish(s, "安全停止", "収集開始失敗", e.message());
  }
  waitForRun(s, ctx, TaskId::kCollection);
  int done = 0, goal = 0;
  std::string status;
  {
    // The counts go into s.workflow here but reach the checkpoint with the next workflowStep or
    // workflowFinish. The local copies let the judgement below run without the lock.
    std::unique_lock lock(s.mu);
    done = s.workflow.Collected = s.run.Done;
    goal = s.workflow.CollectGoal = s.run.Goal;
    status = s.run.Status;
  }
  // Checked before the counts, because a cancelled collection may also fall short of its goal and
  // should be recorded as a stop, not as a failure.
  if (stopped(s, ctx)) return;
  // Both the count and the status must agree: 7 of 10 ends the workflow whatever the status says,
  // while 10 of 10 passes with either of the two finished statuses.
  if (done != goal || (status != kStatusFinished && status != kCollectionFinishedWithReview)) {
    return workflowFinish(s, "安全停止", "収集工程が正常に完了しませんでした",
                          format("収集終了判定：%s (%d/%d)。再確認を起動しません", {status, done, goal}));
  }
  if (!step(s, "保全検証", "バックアップ保存・読戻し中", "② 収集結果の完全バックアップをローカル保存・検証")) return;
  auto backup = internal::saveBackup(s);
  if (!backup.ok())
    return workflowFinish(s, "安全停止", "バックアップ検証失敗：再確認は未実行", backup.error().message());
  // Recorded before the next step so that the checkpoint it writes already names the verified
  // backup. A workflow interrupted during the recheck can be resumed only if those fields are in
  // the file.
  internal::keepAsFirstBackup(s, *backup);
  if (!step(s, "保全確認済み", "収集バックアップのSHA-256と復元検証に合格",
            "収集後バックアップ検証成功：" + backup->filename)) {
    return;
  }
  internal::executeWorkflowRecheckAndFinal(s, ctx, o);
}

}  // namespace

namespace internal {

// Takes no lock: callers pass a local state or hold mu for writing.
void appendUncapped(WorkflowState& w, const std::string& note) { w.History.push_back(now() + " " + note); }

// Hands over the mutex itself, so call it without holding mu.
Result<BackupSummary> saveBackup(ServerState& s) { return saveFullBackupLocal(s.folder, s.mu, s.arc, s.diag); }

// A resume calls this again, and the name and hash of its fresh backup replace the earlier ones; a
// later resume is then checked against the newer backup.
void keepAsFirstBackup(ServerState& s, const BackupSummary& backup) {
  std::unique_lock lock(s.mu);
  s.workflow.BackupVerified = true;
  s.workflow.BackupFile = backup.filename;
  s.workflow.BackupSHA256 = backup.sha256;
}

// finishLocked is given an empty lambda rather than left unset because runTask calls it
// unconditionally, and calling an unset std::function throws.
TaskSpec workflowTask(std::function<void(const Context& ctx)> body) {
  return TaskSpec{
      .task = TaskId::kWorkflow,
      // The workflow visits no page itself; its session stays unused.
      .body = [body = std::move(body)](const Context& ctx, BrowsingSession&) { body(ctx); },
      // workflowFinish has written the final state and the checkpoint.
      .finishLocked = [] {},
  };
}

void executeWorkflowRecheckAndFinal(ServerState& s, const Context& ctx, const WorkflowOptions& o) {
  if (stopped(s, ctx)) return;
  bool due = false;
  {
    std::shared_lock lock(s.mu);
    due = !indexedEligible(s.arc.get(), o.RecheckMode, 1).empty();
  }
  // With nothing due, the recheck is not started and the review counters keep the values they had
  // when the workflow was started or resumed.
  if (due) {
    if (!step(s, "原典再確認", "優先対象を再確認中", "③ 保存済み原典を優先度順に再確認")) return;
    if (Error e =
            startRecheckManaged(s, o.RecheckMode, o.RecheckLimit, std::chrono::seconds(o.RecheckInterval), true)) {
      return workflowFinish(s, "安全停止", "再確認開始失敗", e.message());
    }
    waitForRun(s, ctx, TaskId::kRecheck);
    int done = 0, goal = 0, errors = 0;
    std::string status;
    {
      std::unique_lock lock(s.mu);
      done = s.workflow.Reviewed = s.recheckRun.Done;
      goal = s.workflow.ReviewGoal = s.recheckRun.Goal;
      s.workflow.Differences = s.recheckRun.Differences;
      errors = s.recheckRun.Errors;
      status = s.recheckRun.Status;
    }
    if (stopped(s, ctx)) return;
    // Stricter than the collection's test: 5 of 5 with one error still ends the workflow.
    // Differences do not count as failure; they are only reported in the closing note.
    if (done != goal || errors != 0 || (status != kStatusFinished && status != kRecheckFinishedWithReview)) {
      return workflowFinish(
          s, "安全停止", "再確認工程が正常に完了しませんでした",
          format("再確認終了判定：%s (%d/%d)、エラー%d。既存本文は保持", {status, done, goal, errors}));
    }
  } else if (!step(s, "再確認対象なし", "未再確認の対象URLはありません",
                   "③ 再確認候補0件のためアクセスせず最終保全へ")) {
    return;
  }
  if (stopped(s, ctx)) return;
  if (!step(s, "最終保全", "再確認結果のバックアップを保存・検証中",
            "④ 再確認結果を含む完全バックアップを作成し読戻し")) {
    return;
  }
  auto backup = saveBackup(s);
  if (!backup.ok()) return workflowFinish(s, "安全停止", "最終バックアップ検証失敗", backup.error().message());
  int collected = 0, reviewed = 0, differences = 0;
  {
    // The final backup has its own fields, so BackupFile still names the first one. Once
    // FinalBackupVerified is set, resumeAllowed refuses a resume, even if the stop check below
    // ends the workflow as stopped.
    std::unique_lock lock(s.mu);
    s.workflow.FinalBackupVerified = true;
    s.workflow.FinalBackupFile = backup->filename;
    collected = s.workflow.Collected;
    reviewed = s.workflow.Reviewed;
    differences = s.workflow.Differences;
  }
  if (stopped(s, ctx)) return;
  workflowFinish(s, std::string(kWorkflowStageDone), "正常終了（差分・要確認は別記録に保持）",
                 format("連続実行完了：新規本文%d件・再確認%d件・差分/要確認%d件。バックアップ検証済み",
                        {collected, reviewed, differences}));
}

}  // namespace internal

// Ranges are not judged here but in validateWorkflowOptions: an absent collectLimit stays 0 and is
// refused there as below 1. The value of an unknown key is still validated.
Error decodeWorkflowOption(std::string_view key, json::od::value& f, WorkflowOptions* o) {
  if (key == "collectLimit") return json::decodeClamped(f, &o->CollectLimit);
  if (key == "collectInterval") return json::decodeClamped(f, &o->CollectInterval);
  if (key == "kind") return json::decode(f, &o->Kind);
  if (key == "autoBranches") return json::decode(f, &o->AutoBranches);
  if (key == "recheckMode") return json::decode(f, &o->RecheckMode);
  if (key == "recheckLimit") return json::decodeClamped(f, &o->RecheckLimit);
  if (key == "recheckInterval") return json::decodeClamped(f, &o->RecheckInterval);
  return json::validate(f);
}

Error decode(json::od::value& v, WorkflowOptions* o) {
  return json::forEachField(v,
                            [o](std::string_view key, json::od::value& f) { return decodeWorkflowOption(key, f, o); });
}

Error decode(json::od::value& v, WorkflowState* w) {
  return json::forEachField(v, [w](std::string_view key, json::od::value& f) -> Error {
    if (key == "running") return json::decode(f, &w->Running);
    if (key == "stage") return json::decode(f, &w->Stage);
    if (key == "status") return json::decode(f, &w->Status);
    if (key == "snapshot") return json::decode(f, &w->Snapshot);
    if (key == "startedAt") return json::decode(f, &w->StartedAt);
    if (key == "finishedAt") return json::decode(f, &w->FinishedAt);
    // The nested options go through the decoder above, so a checkpoint and a command body accept
    // the same keys.
    if (key == "config") return decode(f, &w->Config);
    if (key == "collected") return json::decode(f, &w->Collected);
    if (key == "collectGoal") return json::decode(f, &w->CollectGoal);
    if (key == "reviewed") return json::decode(f, &w->Reviewed);
    if (key == "reviewGoal") return json::decode(f, &w->ReviewGoal);
    if (key == "differences") return json::decode(f, &w->Differences);
    if (key == "backupVerified") return json::decode(f, &w->BackupVerified);
    if (key == "backupFile") return json::decode(f, &w->BackupFile);
    if (key == "backupSHA256") return json::decode(f, &w->BackupSHA256);
    if (key == "finalBackupVerified") return json::decode(f, &w->FinalBackupVerified);
    if (key == "finalBackupFile") return json::decode(f, &w->FinalBackupFile);
    if (key == "history") return json::decode(f, &w->History);
    return json::validate(f);  // resumeAvailable is worked out on every read
  });
}

// A resume passes through here too, so the stored collection settings must still be in range
// although it collects nothing. Kind may be empty and is trimmed for the comparison only, the
// stored text staying as given; RecheckMode must match exactly, so " text" is refused where "
// support" passes as a kind.
Error validateWorkflowOptions(const WorkflowOptions& o) {
  if (o.CollectLimit < 1 || o.CollectLimit > 500 || o.CollectInterval < 10 || o.CollectInterval > 3600) {
    return Error::msg("収集は1～500件、間隔10～3600秒から指定してください");
  }
  if (o.RecheckLimit < 1 || o.RecheckLimit > 50 || o.RecheckInterval < 20 || o.RecheckInterval > 3600) {
    return Error::msg("再確認は1～50件、間隔20～3600秒から指定してください");
  }
  if (o.RecheckMode != "branch" && o.RecheckMode != "text" && o.RecheckMode != "combined") {
    return Error::msg("再確認の種類が不正です");
  }
  std::string_view kind = trimSpace(o.Kind);
  if (!kind.empty() && kind != "all" && kind != "support" && kind != "scenario" && kind != "character" &&
      kind != "unclassified") {
    return Error::msg("収集対象分類が不正です");
  }
  return Error();
}

// Reads only the folder from s, and the state comes as an argument, so callers can pass a copy and
// write without holding mu.
Error persistWorkflow(const ServerState& s, const WorkflowState& state) {
  JsonWriter w(true);
  toJson(w, state);
  return atomicFile(checkpointPath(s), w.take());
}

void loadWorkflowCheckpoint(ServerState& s) {
  auto text = readFile(checkpointPath(s));
  if (!text.ok()) return;
  WorkflowState w;
  // Decoding fills a local state, so a checkpoint that fails halfway leaves s.workflow untouched.
  if (json::decodeRaw(*text, &w)) return;
  w.ResumeAvailable = false;
  // Running in the file means no ending was saved. Writing the correction back keeps the next
  // start-up from adding the same note again; if that write fails, the next start-up simply
  // repeats it. The new stage is not one resumeAllowed excludes, so a verified first backup can
  // still be resumed from.
  if (w.Running) {
    w.Running = false;
    w.Status = "前回の実行が中断されました（自動再開なし）";
    w.Stage = "中断";
    internal::appendUncapped(w, "再起動検知。保存済みの原典だけ保持し、工程は自動再開しません。");
    (void)persistWorkflow(s, w);
  }
  std::unique_lock lock(s.mu);
  // Comes after the write above so that this marking stays out of the file: with the original
  // archive loaded again, the record shows its own stage.
  if (s.arc && !s.active.empty() && s.active != w.Snapshot) {
    // Shown for what it was; the file keeps its own stage.
    w.Running = false;
    w.Stage = "別アーカイブの過去記録";
    w.Status = "別アーカイブの実行記録です（自動実行なし）";
  }
  s.workflow = std::move(w);
}

Error workflowStep(ServerState& s, const std::string& stage, const std::string& status, const std::string& note) {
  WorkflowState copy;
  {
    std::unique_lock lock(s.mu);
    s.workflow.Stage = stage;
    s.workflow.Status = status;
    if (!note.empty()) appendHistory(s.workflow.History, note, kHistoryLines);
    copy = s.workflow;
  }
  if (!note.empty()) s.diagLog("workflow", note);
  Error written = persistWorkflow(s, copy);
  // Called after the write, even a failed one, and with no lock held, so the hook may read the
  // checkpoint or take mu.
  if (s.workflowStageForTest) s.workflowStageForTest(stage);
  return written;
}

void workflowFinish(ServerState& s, const std::string& stage, const std::string& status, const std::string& note) {
  WorkflowState copy;
  {
    std::unique_lock lock(s.mu);
    s.workflow.Running = false;
    s.workflow.Stage = stage;
    s.workflow.Status = status;
    s.workflow.FinishedAt = now();
    if (!note.empty()) appendHistory(s.workflow.History, note, kHistoryLines);
    copy = s.workflow;
  }
  if (!note.empty()) s.diagLog("workflow", note);
  // If this write fails, the file may still say running, and the next start-up will then show the
  // workflow as interrupted.
  if (Error e = persistWorkflow(s, copy)) s.diagLog("workflow", "工程状態の保存失敗：" + e.message());
}

Error startWorkflow(ServerState& s, const WorkflowOptions& options) {
  TOV_RETURN_IF_ERROR(validateWorkflowOptions(options));
  std::optional<TaskClaim> claim;
  WorkflowState copy;
  {
    // One write lock spans the checks and the claim, so no other start can slip in between them.
    std::unique_lock lock(s.mu);
    if (busyLocked(s)) return Error::msg("ほかの処理が実行中です");
    // workflowFinish clears Running before the old thread is through. Claiming in that gap would
    // let the old thread's ending clear the new cancel function.
    if (s.workflowDone && !s.workflowDone->notified()) return Error::msg("前の連続実行の終了処理中です");
    if (!s.arc || s.active.empty()) return Error::msg("先に原典を取り込んでください");
    if (s.browser.empty()) return Error::msg("Chrome/Edgeが見つかりません");
    const int candidates = collectionCandidates(*s.arc, options.Kind);
    if (candidates == 0) return Error::msg("未収集URLがありません。次の処理は開始しません");

    // Starting from a fresh state drops the previous history and backup fields, so the earlier
    // workflow can no longer be resumed.
    WorkflowState w;
    w.Running = true;
    w.Stage = "収集準備";
    w.Status = "連続実行を準備中";
    w.Snapshot = s.active;
    w.StartedAt = now();
    w.Config = options;
    // The goal is capped by what exists: 12 candidates with a limit of 50 give 12, and 80 give 50.
    w.CollectGoal = std::min(candidates, options.CollectLimit);
    appendHistory(w.History,
                  format("新規収集%d件→検証済みバックアップ→%s再確認最大%d件を予約",
                         {w.CollectGoal, options.RecheckMode, options.RecheckLimit}),
                  kHistoryLines);
    s.workflow = std::move(w);
    claim = claimTaskLocked(s, TaskId::kWorkflow);
    copy = s.workflow;
  }
  // This write, made without the lock, is why the claim and the thread start are separate. On
  // failure the final state is set before the claim is dropped, so whoever waits on the done
  // signal finds the workflow already ended.
  if (Error e = persistWorkflow(s, copy)) {
    workflowFinish(s, "開始失敗", "安全停止：工程状態を保存できません", e.message());
    dropTaskClaim(s, TaskId::kWorkflow, *claim);
    return e;
  }
  s.diagLog("workflow", format("順番待ち連続実行を開始：収集%d件／再確認%d件／%s",
                               {copy.CollectGoal, options.RecheckLimit, options.RecheckMode}));
  // The options are captured by value because the thread outlives this call.
  runTask(s, internal::workflowTask([&s, options](const Context& c) { executeWorkflow(s, c, options); }),
          std::move(*claim));
  return Error();
}

void stopWorkflow(ServerState& s) {
  std::vector<CancelFunc> cancels;
  {
    std::unique_lock lock(s.mu);
    for (const TaskInfo& t : taskTable()) {
      // The functions are copied under the lock and called after it is released. A slot without a
      // running task holds an empty function, which is skipped below. This only requests the stop
      // and does not wait for the tasks to end.
      if (t.id == TaskId::kWorkflow || t.managed) cancels.push_back(s.*t.cancel);
    }
  }
  for (const CancelFunc& c : cancels) {
    if (c) c();
  }
}

}  // namespace tov
