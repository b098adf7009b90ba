// Resuming an ended workflow from the recheck: offered while its first
// backup is on disk, granted only once that backup is proven an earlier state
// of the current archive.
#include <algorithm>
#include <array>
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

const ErrorKind kNotEarlierState{"backup is not an earlier state"};

namespace {

// An ended workflow whose first backup was verified and whose final backup
// was not, of the active snapshot, with a known recheck mode.
bool resumeAllowed(const WorkflowState& w, const std::string& active) {
  const std::string& mode = w.Config.RecheckMode;
  return !w.Running && w.BackupVerified && !w.FinalBackupVerified && !active.empty() && active == w.Snapshot &&
         !w.BackupFile.empty() && w.Stage != kWorkflowStageDone && w.Stage != "別アーカイブの過去記録" &&
         w.Stage != kStageResumeImpossible &&
         (mode == "combined" || mode == "branch" || mode == "text");
}

bool bareName(const std::string& name) { return baseName(name) == name; }

std::string backupPath(const ServerState& s, const std::string& name) {
  return joinPath(joinPath(s.folder, kBackupFolder), name);
}

// Records i of `a` and j of `b` hold the same JSON.
bool sameRecord(const Archive& a, size_t i, const Archive& b, size_t j) {
  auto x = json::compactJSON(a.Records[i]);
  auto y = json::compactJSON(b.Records[j]);
  return x.ok() && y.ok() && *x == *y;
}

// The backup's records against the current export's, section by section: the
// document's records, the collected records and the branch records of the
// backup must each be a prefix of the current ones (a page collected since
// then adds to the middle section and moves the branch records along). The
// backup does not say where its collected records end; they are never branch
// records (those name an outcome), so they run as long as they match.
Error recordsArePrefixes(const Archive& was, const Archive& now, size_t documentRecords, size_t collected,
                         size_t branch) {
  const size_t total = was.Records.size();
  size_t i = 0;
  for (; i < std::min(total, documentRecords); ++i) {
    if (!sameRecord(was, i, now, i)) {
      return Error::of(kNotEarlierState,
                       format("過去の原典本文%d件目が変更されています。安全停止します", {static_cast<int>(i + 1)}));
    }
  }
  size_t k = 0;
  while (i < total && k < collected && sameRecord(was, i, now, documentRecords + k)) ++i, ++k;
  for (size_t b = 0; i < total; ++i, ++b) {
    if (b >= branch || !sameRecord(was, i, now, documentRecords + collected + b)) {
      return Error::of(kNotEarlierState,
                       format("過去の分岐記録%d件目（収集記録%d件の後）が現在の原典と一致しません。安全停止します",
                              {static_cast<int>(b + 1), static_cast<int>(k)}));
    }
  }
  return Error();
}

// The workflow `seen` can never resume: its stage says so from now on (in
// memory and in the checkpoint), unless the state changed meanwhile.
void markResumeImpossible(ServerState& s, const WorkflowState& seen, const Error& why) {
  WorkflowState copy;
  {
    std::unique_lock lock(s.mu);
    WorkflowState& w = s.workflow;
    if (w.Running || w.StartedAt != seen.StartedAt) return;
    w.Stage = std::string(kStageResumeImpossible);
    w.Status = why.message();
    internal::appendUncapped(w, "再開不可：" + why.message());
    copy = w;
  }
  if (Error e = persistWorkflow(s, copy)) s.diagLog("workflow", "再開不可の記録保存失敗：" + e.message());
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

  // The export lists the document's records, then the collected ones, then
  // the branch records: the section sizes are read around it.
  auto sections = [&s] {
    std::shared_lock lock(s.mu);
    return s.arc ? std::array<size_t, 3>{s.arc->Records.size(), s.arc->DeltaRecords.size(),
                                         s.arc->BranchRecords.size()}
                 : std::array<size_t, 3>{};
  };
  const std::array<size_t, 3> before = sections();
  auto exported = std::make_shared<Bytes>();
  TOV_RETURN_IF_ERROR(exportLocked(s.mu, s.arc, [&](std::string_view piece) {
    exported->append(piece.data(), piece.size());
    return Error();
  }));
  if (sections() != before) return Error::msg("検証中に処理状態が変化しました。再開しません");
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
  return recordsArePrefixes(was, *current, before[0], before[1], before[2]);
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
  if (Error e = verifyResumeBackup(s, seen)) {
    if (is(e, kNotEarlierState)) markResumeImpossible(s, seen, e);
    return e;
  }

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
