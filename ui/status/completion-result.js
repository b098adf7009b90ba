// The result of a finished task as the completion dialog and the dashboard
// banner show it: its tone, title, figures and note.
import { fmt, num, ratio } from "../shell/dom.js";
import {
  ALL_BRANCHES_CAPTURED,
  COLLECTED_BRANCHES_TO_REVIEW,
  FAILURE_WORDS,
  FINISHED,
  RECHECKED_TO_REVIEW,
  SAFETY_STOP,
  STOPPED_WORDS,
  WORKFLOW_DONE,
} from "../shell/server-texts.js";

const TITLES = {
  success: "が完了しました",
  review: "が完了・要確認あり",
  stopped: "を途中停止しました",
  error: "が安全停止しました",
};
const MARKS = { success: "✓", review: "!", stopped: "Ⅱ", error: "!" };

function toneOf(status, complete, review) {
  const st = String(status || "");
  const stopped = STOPPED_WORDS.some((w) => st.includes(w));
  if (stopped && !st.includes(SAFETY_STOP)) return "stopped";
  if (!complete || FAILURE_WORDS.some((w) => st.includes(w))) return "error";
  return review ? "review" : "success";
}

function elapsedText(startedAt, finishedAt) {
  const start = Date.parse(startedAt || "");
  const end = Date.parse(finishedAt || "");
  if (!Number.isFinite(start) || !Number.isFinite(end) || end < start) return "—";
  const seconds = Math.floor((end - start) / 1000);
  if (seconds >= 3600) return Math.floor(seconds / 3600) + "時間" + Math.floor((seconds % 3600) / 60) + "分";
  return Math.floor(seconds / 60) + "分" + (seconds % 60) + "秒";
}

function verifiedText(ok) {
  return ok ? "読戻し検証済み" : "未検証";
}

// The result of the finished task `kind` as the dialog and the banner show it.
export function completionResult(kind, s) {
  let label, status, complete, review, pairs, note, summary;
  let view = "collection";
  let panel = "panel-workflow";
  if (kind === "workflow") {
    const w = s.workflow || {};
    label = "自動連続実行";
    status = w.status;
    complete = w.stage === WORKFLOW_DONE && !!w.backupVerified && !!w.finalBackupVerified;
    review = num(w.differences) > 0;
    pairs = [
      ["新規収集", ratio(w.collected, w.collectGoal, "件")],
      ["統合再確認", ratio(w.reviewed, w.reviewGoal, "件")],
      ["差分・要確認", fmt(w.differences) + "件"],
      ["収集後バックアップ", verifiedText(w.backupVerified)],
      ["最終バックアップ", verifiedText(w.finalBackupVerified)],
      ["所要時間", elapsedText(w.startedAt, w.finishedAt)],
    ];
    summary =
      "収集 " + fmt(w.collected) + "件・再確認 " + fmt(w.reviewed) + "件・最終バックアップ " +
      verifiedText(w.finalBackupVerified);
    note = "差分・要確認は未解決のまま監査履歴に保持されます。バックアップの検証成功は原典内容の完全一致を意味しません。";
  } else if (kind === "collection") {
    const r = s.run || {};
    label = "原典収集";
    status = r.status;
    complete =
      num(r.goal) > 0 && num(r.done) === num(r.goal) && (r.status === FINISHED || r.status === COLLECTED_BRANCHES_TO_REVIEW);
    review = num(r.branchReview) > 0;
    pairs = [
      ["保存", ratio(r.done, r.goal, "件")],
      ["分岐Outcome", fmt(r.branchOutcomes) + "件"],
      ["分岐要確認", fmt(r.branchReview) + "件"],
      ["可視分岐0件", fmt(r.branchNoControls) + "件"],
    ];
    note = "保存済みの本文は書き換えません。可視分岐0件は分岐がないことの証明ではありません。";
  } else if (kind === "recheck") {
    const r = s.recheckRun || {};
    label = "原典再確認";
    status = r.status;
    complete =
      num(r.goal) > 0 &&
      num(r.done) === num(r.goal) &&
      (r.status === FINISHED || r.status === RECHECKED_TO_REVIEW) &&
      num(r.errors) === 0;
    review = num(r.differences) > 0;
    pairs = [
      ["再確認", ratio(r.done, r.goal, "件")],
      ["差分", fmt(r.differences) + "件"],
      ["可視分岐0件のページ", fmt(r.noControls) + "件"],
      ["実行エラー", fmt(r.errors) + "件"],
    ];
    note = "差分は旧本文を変更せず、再確認の監査記録として追記されています。比較画面で内容を確かめてください。";
    panel = "panel-recheck";
  } else if (kind === "source") {
    const r = s.sourceRun || {};
    label = "資料ページ走査";
    status = r.status;
    complete = r.status === FINISHED && num(r.done) === num(r.goal) && num(r.goal) > 0;
    review = false;
    pairs = [
      ["走査ページ", ratio(r.done, r.goal, "件")],
      ["アクセス間隔", fmt(r.minSeconds) + "秒"],
    ];
    note = "見つかった本文URLは収集待ちに追加されただけで、本文はまだ収集していません。";
    view = "characters";
    panel = "";
  } else {
    const r = s.branchRun || {};
    const captured = Array.isArray(r.captured) ? r.captured.length : 0;
    const expected = Array.isArray(r.expected) ? r.expected.length : 0;
    label = "個別分岐監査";
    status = r.status;
    complete = r.status === ALL_BRANCHES_CAPTURED;
    review = !complete;
    pairs = [
      ["取得Outcome", fmt(captured) + " / " + fmt(expected) + "件"],
      ["監査状態", r.status || "—"],
    ];
    note = "分岐監査は追記のみで、保存済みの本文は変更しません。";
  }
  const tone = toneOf(status, complete, review);
  if (summary === undefined) summary = pairs.slice(0, 2).map(([k, v]) => k + " " + v).join("・");
  return {
    kind,
    tone,
    title: label + TITLES[tone],
    mark: MARKS[tone],
    summary,
    pairs,
    reason: tone === "error" ? "終了理由：" + String(status || "不明") : "",
    note,
    view,
    panel,
  };
}
