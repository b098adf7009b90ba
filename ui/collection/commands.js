// Starting the collection view's tasks: the collection run, the workflow,
// the recheck and the single-page branch audit, with what their forms show.
import { api, toast } from "../shell/api.js";
import { confirmDialog } from "../shell/dialog.js";
import { $, fmt, h, num, setText } from "../shell/dom.js";
import { isSourceTranscriptURL } from "../shell/source-origin.js";
import { state } from "../shell/state.js";
import { updateControls } from "../status/controls.js";
import { refresh } from "../status/poll.js";
import { KIND_LABELS, RECHECK_LABELS } from "./labels.js";

// Posts a command, shows its toast, and polls at once.
export async function post(path, body, done) {
  try {
    await api(path, "POST", body);
    toast(done);
    await refresh();
    return true;
  } catch (err) {
    toast(err.message, true);
    return false;
  }
}

// Pages in more than one category, from the latest category counts.
let categoryOverlap = 0;

export async function loadCollectionCategories() {
  try {
    const data = await api("/api/collection-categories");
    state.categories = (data && data.categories) || {};
    categoryOverlap = num(data && data.overlap);
    paintCategoryPreview();
  } catch (err) {
    state.categories = null;
    setText("collect-preview", "分類件数を取得できません：" + err.message);
  }
}

export function paintCategoryPreview() {
  if (!state.categories) return;
  const kind = $("collect-kind").value;
  const c = state.categories[kind] || {};
  setText(
    "collect-preview",
    KIND_LABELS[kind] + "：未収集 " + fmt(c.pending) + "件／全 " + fmt(c.total) + "件（収集済み " + fmt(c.done) +
      "件）・複数分類 " + fmt(categoryOverlap) + "件。分類は掲載元であり発話者ではありません。",
  );
  if (state.lastStats) updateControls(state.lastStats);
}

export async function startCollection() {
  const body = {
    limit: Number($("collect-limit").value),
    interval: Number($("collect-interval").value),
    kind: $("collect-kind").value,
    autoBranches: $("collect-branches").checked,
  };
  if (!await confirmDialog(
    "本文の収集を開始します。\n分類：" + KIND_LABELS[body.kind] + "\n件数：" + body.limit + "件\n間隔：" + body.interval +
      "秒\n可視分岐の自動取得：" + (body.autoBranches ? "有効" : "無効") + "\n初めての場合は1件で試すことをおすすめします。",
    { title: "本文の収集", ok: "収集を開始する" },
  )) return;
  await post("/api/start", body, "収集を開始しました");
}

export async function startWorkflow() {
  const body = {
    collectLimit: Number($("wf-collect-limit").value),
    collectInterval: Number($("wf-collect-interval").value),
    kind: $("wf-kind").value,
    autoBranches: $("wf-branches").checked,
    recheckMode: $("wf-recheck-mode").value,
    recheckLimit: Number($("wf-recheck-limit").value),
    recheckInterval: Number($("wf-recheck-interval").value),
  };
  if (!await confirmDialog(
    "自動連続実行を開始します。\n1. 本文収集：" + KIND_LABELS[body.kind] + "を最大" + body.collectLimit + "件・" +
      body.collectInterval + "秒間隔\n2. 完全バックアップと読戻し検証\n3. 再確認：" + RECHECK_LABELS[body.recheckMode] +
      "を最大" + body.recheckLimit + "件・" + body.recheckInterval + "秒間隔\n4. 最終バックアップと読戻し検証",
    { title: "自動連続実行", ok: "開始する" },
  )) return;
  await post("/api/workflow/start", body, "連続実行を開始しました。工程は自動で切り替わります。");
}

export async function resumeWorkflow() {
  const recheckLimit = Number($("wf-recheck-limit").value);
  if (!await confirmDialog("検証済みバックアップの後から、再確認（最大" + recheckLimit + "件）と最終バックアップを再開しますか？", { title: "連続実行の再開", ok: "再開する" })) return;
  await post("/api/workflow/resume", { recheckLimit }, "連続実行を再開しました");
}

export async function loadRecheckCounts() {
  const c = (await api("/api/recheck/counts")) || {};
  setText("rc-branch", fmt(c.branchPending) + "件（旧記録で2分岐以上 " + fmt(c.branchKnownChoices) + "件）");
  setText("rc-text", fmt(c.textPending) + "件");
  setText("rc-combined", fmt(c.combinedPending) + "件");
  setText("rc-note", c.note || "");
}

export async function startRecheck(mode) {
  const body = { mode, limit: Number($("rc-limit").value), interval: Number($("rc-interval").value) };
  if (!await confirmDialog(
    "保存済みページを再確認します。\n種類：" + RECHECK_LABELS[mode] + "\n件数：" + body.limit + "件\n間隔：" + body.interval + "秒",
    { title: "保存済みページの再確認", ok: "再確認を開始する" },
  )) return;
  await post("/api/recheck/start", body, RECHECK_LABELS[mode] + "の再確認を開始しました");
}

export async function loadBranchCandidates() {
  const data = (await api("/api/branch-audit/candidates")) || {};
  const items = Array.isArray(data.items) ? data.items : [];
  $("branch-candidates").replaceChildren(...items.map((c) => {
    const names = Array.isArray(c.names) && c.names.length ? c.names.join("・") : "人物不明";
    const outcomes = Array.isArray(c.outcomes) ? c.outcomes.length : 0;
    const opt = h("option", "", outcomes + "分岐｜" + names + "｜" + (c.event || "名称なし") + (c.visualVerified ? "（新方式監査済み）" : ""));
    opt.value = c.url;
    return opt;
  }));
  setText("branch-candidates-note", "候補 " + fmt(data.count) + "件。" + (data.source || ""));
}

export async function startBranchAudit() {
  const url = $("branch-url").value.trim();
  if (!isSourceTranscriptURL(url)) return toast("収集済みの原典本文URLを指定してください", true);
  if (!await confirmDialog("このページの分岐を画面で切り替えて監査します。\n" + url, { title: "分岐監査", ok: "監査を開始する" })) return;
  await post("/api/branch-audit/start", { url }, "分岐監査を開始しました");
}
