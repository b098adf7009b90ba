// The collection view's task panels as each poll paints them: the
// collection run, the workflow, the recheck and the single-page branch audit.
import { $, baseName, fmt, outcomeList, paintList, ratio, setText, shortDate } from "../shell/dom.js";
import { KIND_LABELS } from "./labels.js";

function paintCollectionRun(s) {
  const r = s.run || {};
  setText("run-status", r.status || "待機中");
  setText("run-kind", "今回の分類：" + (KIND_LABELS[r.kind] || KIND_LABELS.all));
  setText("run-progress", fmt(r.done) + " / " + fmt(r.goal));
  setText(
    "run-branches",
    !r.startedAt
      ? "—"
      : r.autoBranches
      ? "監査 " + fmt(r.branchAudited) + "件・Outcome " + fmt(r.branchOutcomes) + "件・要確認 " + fmt(r.branchReview) +
          "件・可視分岐0件 " + fmt(r.branchNoControls) + "件"
      : "無効",
  );
  setText("run-browser", s.engine ? baseName(s.engine) : "—");
  setText("run-visit", shortDate(r.lastVisit));
  setText("run-url", r.lastUrl || "—");
  $("run-error").hidden = !r.lastError;
  setText("run-error", r.lastError || "");
}

function backupText(ok) {
  return ok ? "読戻し検証済み" : "未実施";
}

function paintWorkflow(s) {
  const w = s.workflow || {};
  const run = s.run || {};
  const rc = s.recheckRun || {};
  setText("wf-status", w.status || "待機中");
  setText("wf-stage", w.stage || "未開始");
  setText("wf-collected", fmt(run.running ? run.done : w.collected) + " / " + fmt(w.collectGoal));
  setText("wf-reviewed", rc.running ? ratio(rc.done, rc.goal) : ratio(w.reviewed, w.reviewGoal));
  setText("wf-backup", backupText(w.backupVerified));
  setText("wf-final", backupText(w.finalBackupVerified));
  setText("wf-differences", fmt(w.differences));
  let note = "";
  if (w.finalBackupVerified && w.finalBackupFile) note = "最終バックアップ：" + w.finalBackupFile;
  else if (w.backupVerified && w.backupFile) note = "収集後バックアップ：" + w.backupFile;
  setText("wf-note", note);
  paintList("wf-history", Array.isArray(w.history) ? w.history : [], "まだ実行していません。");
}

function paintRecheckRun(s) {
  const r = s.recheckRun || {};
  setText("rc-status", r.status || "待機中");
  setText("rc-progress", fmt(r.done) + " / " + fmt(r.goal));
  setText("rc-differences", fmt(r.differences));
  setText("rc-nocontrols", fmt(r.noControls));
}

function paintBranchRun(s) {
  const b = s.branchRun || {};
  setText("branch-status", b.status || "—");
  setText("branch-expected", outcomeList(b.expected, "—"));
  setText("branch-captured", outcomeList(b.captured, "—"));
  paintList("branch-history", Array.isArray(b.history) ? b.history : [], "分岐監査はまだ開始していません。");
}

export function paintTaskPanels(s) {
  paintCollectionRun(s);
  paintWorkflow(s);
  paintRecheckRun(s);
  paintBranchRun(s);
}
