// Resuming an ended workflow from the recheck: offered while its first
// backup is on disk, granted only once that backup is proven an earlier state
// of the current archive.
#include <mutex>
#include <shared_mutex>

#include "archive/load_archive.h"
#include "backup/backup.h"
#include "backup/export.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/text.h"
#include "core/urls.h"
#include "archive/status_texts.h"
#include "runs/task_runner.h"
#include "runs/workflow.h"
#include "runs/workflow_internal.h"

namespace tov {
namespace {

// An ended workflow whose first backup was verified and whose final backup
// was not, of the active snapshot, with a known recheck mode.
bool resumeAllowed(const WorkflowState& w, const std::string& active) {
  const std::string& mode = w.Config.RecheckMode;
  return !w.Running && w.BackupVerified && !w.FinalBackupVerified && !active.empty() && active == w.Snapshot &&
         !w.BackupFile.empty() && w.Stage != kWorkflowStageDone && w.Stage != "別アーカイブの過去記録" &&
         (mode == "combined" || mode == "branch" || mode == "text");
}

bool bareName(const std::string& name) { return baseName(name) == name; }

std::string backupPath(const ServerState& s, const std::string& name) {
  return joinPath(joinPath(s.folder, kBackupFolder), name);
}

// A fresh verified backup, then the recheck and the final backup.
void resumeTask(ServerState& s, const Context& ctx, const WorkflowOptions& o) {
  if (ctx.done()) return workflowFinish(s, "停止", "停止しました", "再開準備中に停止要求");
  auto backup = internal::saveBackup(s);
  if (!backup.ok()) return workflowFinish(s, "安全停止", "再開時の保全検証失敗", backup.error().message());
  internal::keepAsFirstBackup(s, *backup);
  if (Error e = workflowStep(s, "保全確認済み", "既存原典を検証、③再確認から再開",
                             "再開直前のバックアップSHA-256と読戻し検証に合格。本文収集は省略")) {
    return workflowFinish(s, "安全停止", "工程状態保存失敗", e.message());
  }
  internal::executeWorkflowRecheckAndFinal(s, ctx, o);
}

}  // namespace

bool resumeCandidate(ServerState& s) {
  WorkflowState w;
  std::string active;
  {
    std::shared_lock lock(s.mu);
    if (busyLocked(s)) return false;
    w = s.workflow;
    active = s.active;
  }
  if (!resumeAllowed(w, active)) return false;
  if (!bareName(w.BackupFile) || w.BackupFile.find("..") != std::string::npos) return false;
  return fileExists(backupPath(s, w.BackupFile));
}

Error verifyResumeBackup(ServerState& s, const WorkflowState& state) {
  const std::string& name = state.BackupFile;
  if (!bareName(name) || !startsWith(name, kBackupNamePrefix) || !endsWith(name, ".json")) {
    return Error::msg("再開対象のバックアップ名が不正です");
  }
  auto bytes = readFileBytes(backupPath(s, name));
  if (!bytes.ok()) return errorf("収集後バックアップが見つかりません: %w", {bytes.error()});
  if (!state.BackupSHA256.empty() && sha256Hex(bytes->view()) != state.BackupSHA256) {
    return Error::msg("バックアップのSHA-256が実行時記録と一致しません");
  }
  auto backup = loadArchive(std::make_shared<const Bytes>(std::move(*bytes)));
  if (!backup.ok()) return errorf("バックアップのJSON復元に失敗: %w", {backup.error()});

  auto exported = std::make_shared<Bytes>();
  TOV_RETURN_IF_ERROR(exportLocked(s.mu, s.arc, [&](std::string_view piece) {
    exported->append(piece.data(), piece.size());
    return Error();
  }));
  TOV_ASSIGN_OR_RETURN(std::shared_ptr<Archive> current, loadArchive(std::move(exported)));

  const Archive& was = **backup;
  if (was.Queue.size() != current->Queue.size() || current->Records.size() < was.Records.size() ||
      current->Completed.size() < was.Completed.size()) {
    return Error::msg("現在の原典にバックアップより少ない記録があります。再開しません");
  }
  for (size_t i = 0; i < was.Queue.size(); ++i) {
    if (canonicalURL(was.Queue[i].url) != canonicalURL(current->Queue[i].url)) {
      return Error::msg("登録URL順序がバックアップから変化しました");
    }
  }
  for (const std::string& url : was.Completed) {
    if (!current->Completed.count(url)) return Error::msg("保存済みURLが現在の原典から消失しています");
  }
  for (size_t i = 0; i < was.Records.size(); ++i) {
    auto before = json::compactJSON(was.Records[i]);
    auto now = json::compactJSON(current->Records[i]);
    if (!before.ok() || !now.ok() || *before != *now) {
      return errorf("過去の原典本文%d件目が変更されています。安全停止します", {static_cast<int>(i + 1)});
    }
  }
  return Error();
}

Error resumeWorkflow(ServerState& s, int recheckLimit) {
  if (recheckLimit < 0 || recheckLimit > 50) return Error::msg("再開時の最大件数は1～50件です");
  WorkflowState seen;
  {
    std::shared_lock lock(s.mu);
    if (busyLocked(s)) return Error::msg("ほかの処理が実行中です");
    seen = s.workflow;
    if (!resumeAllowed(seen, s.active)) {
      return Error::msg("このアーカイブには再開できる検証済みバックアップ工程がありません");
    }
  }
  WorkflowOptions options = seen.Config;
  if (recheckLimit > 0) options.RecheckLimit = recheckLimit;
  TOV_RETURN_IF_ERROR(validateWorkflowOptions(options));
  if (s.browser.empty()) return Error::msg("Chrome/Edgeを確認できません。ブラウザーを確認してください");
  TOV_RETURN_IF_ERROR(verifyResumeBackup(s, seen));

  std::optional<TaskClaim> claim;
  WorkflowState copy;
  {
    std::unique_lock lock(s.mu);
    if (busyLocked(s) || s.active != seen.Snapshot || s.workflow.StartedAt != seen.StartedAt) {
      return Error::msg("検証中に処理状態が変化しました。再開しません");
    }
    if (s.workflowDone && !s.workflowDone->notified()) return Error::msg("前工程の終了処理中です");
    WorkflowState& w = s.workflow;
    w.Running = true;
    w.Stage = "再開保全";
    w.Status = "バックアップを再検証中（収集済みURLは再取得しません）";
    w.FinishedAt.clear();
    w.Reviewed = w.ReviewGoal = w.Differences = 0;
    w.FinalBackupVerified = false;
    w.FinalBackupFile.clear();
    w.Config = options;
    internal::appendUncapped(
        w, format("ユーザー操作で③再確認最大%d件からの再開を要求。既存収集は再実行しません", {options.RecheckLimit}));
    claim = claimTaskLocked(s, TaskId::kWorkflow);
    copy = w;
  }
  if (Error e = persistWorkflow(s, copy)) {
    workflowFinish(s, "安全停止", "再開記録の保存失敗", e.message());
    dropTaskClaim(s, TaskId::kWorkflow, *claim);
    return e;
  }
  runTask(s, internal::workflowTask([&s, options](const Context& c) { resumeTask(s, c, options); }),
          std::move(*claim));
  return Error();
}

}  // namespace tov
