// Texts the server writes into task statuses, stages and history lines that
// the page compares. They must stay equal to the server's own texts: a
// changed word there silently changes a tone, a button or a filter here.

// The collection run's status while it runs.
export const COLLECTING = "収集中";
// The status of a task that ran to its goal.
export const FINISHED = "正常終了";
// A collection run that finished with branch audits to review.
export const COLLECTED_BRANCHES_TO_REVIEW = "収集終了・分岐要確認あり";
// A recheck that finished with differences to review.
export const RECHECKED_TO_REVIEW = "終了・要確認あり";
// A single-page branch audit that captured every branch.
export const ALL_BRANCHES_CAPTURED = "全分岐を画面切替で機械確認";
// The workflow's stage once done, and the stage of a record that another
// archive left behind (not this archive's run).
export const WORKFLOW_DONE = "完了";
export const WORKFLOW_OTHER_ARCHIVE = "別アーカイブの過去記録";

// Words of a status that stopped on request, and the one word that instead
// means the task stopped itself for safety.
export const STOPPED_WORDS = ["停止しました", "停止要求", "中断"];
export const SAFETY_STOP = "安全停止";
// Words of a status that did not complete.
export const FAILURE_WORDS = [SAFETY_STOP, "失敗", "エラー", "未検証"];

// Words of a history line worth the operator's attention.
export const ISSUE_WORDS = ["要確認", "抽出差分", "不一致", "失敗", SAFETY_STOP, "未検証", "中断", "エラー", "欠落", "異常"];
// Words of a history line about a page without visible branch controls.
export const ZERO_CONTROL_WORDS = ["可視Outcomeが見つかりません", "可視分岐0件"];

// The branch of a record captured as the page first displayed it.
export const DISPLAYED_BRANCH = "表示中";

// The word a speaker confidence carries while nobody has audited it.
export const UNAUDITED = "未監査";
