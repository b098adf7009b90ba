// Tolvane Archive Studio: the operator UI. One page, six views, no framework.
// It talks only to the studio that served it, with the operation token the
// server wrote into the page. Everything the server sends is shown as text
// (textContent), never parsed as markup: titles, statuses and errors may come
// from pages a stranger wrote.
"use strict";

const TOKEN = document.body.dataset.token || "";
const POLL_MS = 2300;
const TOAST_MS = 5500;
const BLOB_RELEASE_MS = 120000;
const PREFS_KEY = "tov-studio-ui-v2";
const THEMES = ["night", "light", "warm", "contrast"];
const ZOOMS = [100, 110, 120, 130];
const DEFAULT_PREFS = { theme: "night", zoom: 100 };

// The six views: breadcrumb (English) and navigation label.
const VIEWS = {
  overview: { crumb: "DASHBOARD", label: "ダッシュボード" },
  library: { crumb: "ARCHIVE LIBRARY", label: "原典ライブラリ" },
  characters: { crumb: "URL DISCOVERY & SOURCES", label: "URL登録・自動走査" },
  collection: { crumb: "COLLECTION ENGINE", label: "原典収集" },
  backups: { crumb: "BACKUP & RESTORE", label: "バックアップ" },
  updates: { crumb: "SOFTWARE UPDATES", label: "アップデート" },
};

// Page state.
const state = {
  view: "overview",
  library: { offset: 0, query: {} },
  selectedLibraryURL: "",
  selectedSourceURL: "",
  tasks: null, // the task records of the latest poll
  watch: null, // which tasks ran at the previous poll (completion watch)
  lastResult: null, // the latest completion result, for the banner button
  exiting: false,
  pollTimer: 0,
  polling: false,
  reloadedAt: {}, // when each slower reload last ran (ms)
};

// ---------------------------------------------------------------------------
// Small helpers

function $(id) {
  return document.getElementById(id);
}

function setText(id, text) {
  const el = $(id);
  if (el) el.textContent = text == null ? "" : String(text);
}

// Makes an element; string children become text nodes, never markup.
function h(tag, className, ...children) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  for (const child of children) {
    if (child == null) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

function num(v) {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
}

function fmt(n) {
  return num(n).toLocaleString("ja-JP");
}

function shortDate(t) {
  if (!t) return "—";
  const d = new Date(t);
  if (Number.isNaN(d.getTime())) return "—";
  return d.toLocaleString("ja-JP", {
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
  });
}

// The last component of a path with "/" or "\" separators.
function baseName(path) {
  const parts = String(path || "").split(/[\\/]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : "";
}

// ---------------------------------------------------------------------------
// Display preferences (this browser only)

function readPrefs() {
  let stored = null;
  try {
    stored = JSON.parse(localStorage.getItem(PREFS_KEY) || "null");
  } catch (_) {
    stored = null;
  }
  const prefs = { ...DEFAULT_PREFS };
  if (stored && typeof stored === "object") {
    if (THEMES.includes(stored.theme)) prefs.theme = stored.theme;
    if (ZOOMS.includes(stored.zoom)) prefs.zoom = stored.zoom;
  }
  return prefs;
}

function applyPrefs(prefs) {
  document.documentElement.dataset.theme = prefs.theme;
  document.documentElement.style.setProperty("--ui-zoom", String(prefs.zoom / 100));
  $("theme-select").value = prefs.theme;
  $("zoom-select").value = String(prefs.zoom);
}

function savePrefs() {
  const prefs = {
    theme: THEMES.includes($("theme-select").value) ? $("theme-select").value : DEFAULT_PREFS.theme,
    zoom: ZOOMS.includes(Number($("zoom-select").value)) ? Number($("zoom-select").value) : DEFAULT_PREFS.zoom,
  };
  try {
    localStorage.setItem(PREFS_KEY, JSON.stringify(prefs));
  } catch (_) {
    // Storage may be unavailable; the choice still applies to this page.
  }
  applyPrefs(prefs);
}

function setDisplayPanel(open) {
  $("display-panel").hidden = !open;
  $("display-toggle").setAttribute("aria-expanded", open ? "true" : "false");
}

// ---------------------------------------------------------------------------
// API client, notices, downloads

async function api(path, method = "GET", body = undefined) {
  const headers = { "X-Tov-Token": TOKEN };
  const init = { method, headers, cache: "no-store" };
  if (body !== undefined) {
    if (body instanceof FormData) {
      init.body = body;
    } else {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
  }
  const res = await fetch(path, init);
  let data = null;
  try {
    data = await res.json();
  } catch (_) {
    data = null;
  }
  if (!res.ok) {
    throw new Error(data && typeof data.error === "string" && data.error ? data.error : "操作に失敗しました");
  }
  return data;
}

let toastTimer = 0;
function toast(message, isError) {
  const el = $("toast");
  el.textContent = String(message);
  el.classList.toggle("is-error", !!isError);
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    el.hidden = true;
  }, TOAST_MS);
}

async function saveJSON(path, filename) {
  try {
    const res = await fetch(path, { headers: { "X-Tov-Token": TOKEN }, cache: "no-store" });
    if (!res.ok) {
      let message = "ダウンロード失敗";
      try {
        const data = await res.json();
        if (data && typeof data.error === "string" && data.error) message = data.error;
      } catch (_) {
        // keep the generic text
      }
      toast(message, true);
      return false;
    }
    const blob = await res.blob();
    const url = URL.createObjectURL(blob);
    const link = h("a");
    link.href = url;
    link.download = filename;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), BLOB_RELEASE_MS);
    toast("ダウンロードを要求しました。ブラウザーのダウンロード一覧で保存の完了を確認してください。");
    return true;
  } catch (err) {
    toast(err.message || "ダウンロード失敗", true);
    return false;
  }
}

// ---------------------------------------------------------------------------
// Views and navigation

// Loaders of the data each view shows. The views that are still placeholders
// have none yet; each view registers its own when it arrives.
const loaders = {
  taskViews: null, // (stats) the task records for the collection and source views
  logPanels: null, // (stats) the collection and recheck histories
  updateStatus: null,
  characterNames: null,
  librarySearch: null,
  sourceList: null,
  sourceSummary: null,
  collectionCategories: null,
  branchCandidates: null,
  recheckCounts: null,
  reviewPlan: null,
  compareCandidates: null,
  differenceProfiles: null,
};

// What opening each view reloads.
const VIEW_LOADS = {
  updates: ["updateStatus"],
  library: ["characterNames", "librarySearch"],
  characters: ["sourceList"],
  collection: [
    "collectionCategories",
    "branchCandidates",
    "recheckCounts",
    "reviewPlan",
    "compareCandidates",
    "differenceProfiles",
  ],
};

function load(name, ...args) {
  state.reloadedAt[name] = Date.now();
  const fn = loaders[name];
  if (!fn) return Promise.resolve();
  return Promise.resolve()
    .then(() => fn(...args))
    .catch((err) => {
      if (!state.exiting) toast(err.message, true);
    });
}

// True when `ms` have passed since `name` was last loaded.
function due(name, ms) {
  const last = state.reloadedAt[name] || 0;
  return Date.now() - last >= ms;
}

function showView(name, scrollTo) {
  if (!VIEWS[name]) return;
  state.view = name;
  for (const key of Object.keys(VIEWS)) {
    const section = $("view-" + key);
    if (section) section.hidden = key !== name;
  }
  for (const btn of document.querySelectorAll(".nav-item")) {
    if (btn.dataset.target === name) {
      btn.setAttribute("aria-current", "page");
    } else {
      btn.removeAttribute("aria-current");
    }
  }
  setText("breadcrumb", VIEWS[name].crumb);
  const target = scrollTo ? $(scrollTo) : null;
  if (target) {
    target.scrollIntoView({ block: "start" });
  } else {
    document.querySelector(".views").scrollTop = 0;
  }
  for (const loader of VIEW_LOADS[name] || []) load(loader);
}

// ---------------------------------------------------------------------------
// Enabling rules: the server runs one browsing task at a time, and the
// buttons say so before the operator clicks. Controls carry data-rule.

const CONTROL_RULES = {
  "collection-start": (t) => t.collection || t.branch || t.source || t.recheck,
  "collection-stop": (t) => !t.collection,
  "recheck-start": (t) => t.recheck || t.collection || t.source || t.branch,
  "recheck-stop": (t) => !t.recheck,
  "branch-start": (t) => t.branch || t.collection || t.source || t.recheck,
  "branch-stop": (t) => !t.branch,
  "source-start": (t) => t.source || t.collection || t.branch || t.recheck,
  "source-stop": (t) => !t.source,
  "import": (t) => t.collection || t.source || t.recheck || t.branch,
  "merge": (t) => t.collection || t.source || t.recheck || t.branch,
  "workflow-start": (t, s) => t.workflow || t.collection || t.recheck || t.branch || t.source || !!s.closing,
  "workflow-stop": (t) => !t.workflow,
  "workflow-resume": (t, s) =>
    CONTROL_RULES["workflow-start"](t, s) || !(s.workflow && s.workflow.resumeAvailable),
};

// Controls that stay disabled while the workflow drives the tasks itself.
const WORKFLOW_LOCKED = new Set([
  "collection-start",
  "collection-stop",
  "recheck-start",
  "recheck-stop",
  "branch-start",
  "branch-stop",
  "import",
  "merge",
]);

function updateControls(s) {
  const t = runningSnapshot(s);
  for (const el of document.querySelectorAll("[data-rule]")) {
    const rule = CONTROL_RULES[el.dataset.rule];
    if (!rule) continue;
    el.disabled = !!rule(t, s) || (t.workflow && WORKFLOW_LOCKED.has(el.dataset.rule));
  }
}

// ---------------------------------------------------------------------------
// Live stage and time estimate

function approximateRemaining(task, nowMs = Date.now()) {
  const elapsed = (nowMs - Date.parse(task && task.startedAt)) / 1000;
  const done = num(task && task.done);
  const goal = num(task && task.goal);
  if (!Number.isFinite(elapsed) || elapsed < 3 || done < 3) return "速度を計測中";
  const left = Math.max(0, goal - done);
  const seconds = (left * elapsed) / Math.max(1, done);
  if (!Number.isFinite(seconds) || seconds < 0) return "算出待ち";
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.ceil((seconds - hours * 3600) / 60);
  return "約" + (hours >= 1 ? hours + "時間" : "") + minutes + "分（推定）";
}

function liveProgressState(s, nowMs = Date.now()) {
  const wf = s.workflow || {};
  const run = s.run || {};
  const recheck = s.recheckRun || {};
  if (wf.running) {
    let estimate = "現在の工程を実行中";
    if (run.running) estimate = approximateRemaining(run, nowMs);
    else if (recheck.running) estimate = approximateRemaining(recheck, nowMs);
    return { stage: "連続実行：" + (wf.stage || "実行中"), estimate };
  }
  const candidates = [
    [run, "原典収集"],
    [recheck, "統合再確認"],
    [s.sourceRun || {}, "資料走査"],
  ];
  for (const [task, label] of candidates) {
    if (task.running) {
      return {
        stage: label + " " + num(task.done) + "/" + num(task.goal),
        estimate: approximateRemaining(task, nowMs),
      };
    }
  }
  return { stage: "待機中", estimate: "—" };
}

// ---------------------------------------------------------------------------
// Completion watch

function runningSnapshot(s) {
  return {
    workflow: !!(s.workflow && s.workflow.running),
    collection: !!(s.run && s.run.running),
    recheck: !!(s.recheckRun && s.recheckRun.running),
    source: !!(s.sourceRun && s.sourceRun.running),
    branch: !!(s.branchRun && s.branchRun.running),
  };
}

const TASK_ORDER = ["collection", "recheck", "source", "branch"];

const TITLES = {
  success: "が完了しました",
  review: "が完了・要確認あり",
  stopped: "を途中停止しました",
  error: "が安全停止しました",
};
const MARKS = { success: "✓", review: "!", stopped: "Ⅱ", error: "!" };

function toneOf(status, complete, review) {
  const st = String(status || "");
  const stopped = ["停止しました", "停止要求", "中断"].some((w) => st.includes(w));
  if (stopped && !st.includes("安全停止")) return "stopped";
  if (!complete || ["安全停止", "失敗", "エラー", "未検証"].some((w) => st.includes(w))) return "error";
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

function ratio(done, goal, unit) {
  return fmt(done) + " / " + fmt(goal) + (unit || "");
}

function verifiedText(ok) {
  return ok ? "読戻し検証済み" : "未検証";
}

// The result of the finished task `kind` as the dialog and the banner show it.
function completionResult(kind, s) {
  let label, status, complete, review, pairs, note, summary;
  let view = "collection";
  let panel = "panel-workflow";
  if (kind === "workflow") {
    const w = s.workflow || {};
    label = "自動連続実行";
    status = w.status;
    complete = w.stage === "完了" && !!w.backupVerified && !!w.finalBackupVerified;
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
      num(r.goal) > 0 && num(r.done) === num(r.goal) && (r.status === "正常終了" || r.status === "収集終了・分岐要確認あり");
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
      (r.status === "正常終了" || r.status === "終了・要確認あり") &&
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
    complete = r.status === "正常終了" && num(r.done) === num(r.goal) && num(r.goal) > 0;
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
    complete = r.status === "全分岐を画面切替で機械確認";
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

// Compares this poll with the previous one; a task that stopped running
// since then raises its result. Tasks a workflow drives never raise their own.
function noticeCompletedJobs(s) {
  const now = runningSnapshot(s);
  const before = state.watch;
  state.watch = now;
  if (!before) {
    const w = s.workflow || {};
    if (!w.running && w.startedAt && w.finishedAt && w.stage !== "別アーカイブの過去記録") {
      paintBanner(completionResult("workflow", s));
    }
    return null;
  }
  let finished = null;
  if (before.workflow && !now.workflow && s.workflow && s.workflow.finishedAt) {
    finished = "workflow";
  } else if (!before.workflow && !now.workflow) {
    finished = TASK_ORDER.find((k) => before[k] && !now[k]) || null;
  }
  if (finished) {
    const result = completionResult(finished, s);
    paintBanner(result);
    openCompletionDialog(result);
  }
  return finished;
}

function paintBanner(result) {
  state.lastResult = result;
  const banner = $("latest-result");
  banner.dataset.tone = result.tone;
  setText("latest-mark", result.mark);
  setText("latest-title", result.title);
  setText("latest-summary", result.summary);
  banner.hidden = false;
}

// ---------------------------------------------------------------------------
// The completion dialog

let dialogReturnFocus = null;

function dialogButtons() {
  return [$("completion-close-x"), $("completion-close"), $("completion-open")];
}

function openCompletionDialog(result) {
  const dialog = $("completion-dialog");
  dialog.dataset.tone = result.tone;
  setText("completion-mark", result.mark);
  setText("completion-title", result.title);
  setText("completion-summary", result.summary);
  const pairs = $("completion-pairs");
  pairs.replaceChildren(...result.pairs.map(([k, v]) => h("div", "pair", h("dt", "", k), h("dd", "", v))));
  const note = $("completion-note");
  note.replaceChildren(
    ...(result.reason ? [h("p", "modal-reason", result.reason)] : []),
    h("p", "", result.note),
  );
  $("completion-open").dataset.view = result.view;
  $("completion-open").dataset.panel = result.panel;
  const backdrop = $("completion-backdrop");
  if (backdrop.hidden) dialogReturnFocus = document.activeElement;
  // The page behind the dialog is out of reach until it closes.
  document.querySelector(".app").inert = true;
  backdrop.hidden = false;
  $("completion-close").focus();
}

function closeCompletionDialog() {
  const backdrop = $("completion-backdrop");
  if (backdrop.hidden) return;
  backdrop.hidden = true;
  document.querySelector(".app").inert = false;
  const back = dialogReturnFocus;
  dialogReturnFocus = null;
  if (back && typeof back.focus === "function" && document.contains(back)) back.focus();
}

function onDialogKey(ev) {
  if ($("completion-backdrop").hidden) return;
  if (ev.key === "Escape") {
    ev.preventDefault();
    closeCompletionDialog();
    return;
  }
  if (ev.key !== "Tab") return;
  const buttons = dialogButtons();
  const at = buttons.indexOf(document.activeElement);
  const step = ev.shiftKey ? -1 : 1;
  const next = at < 0 ? (ev.shiftKey ? buttons.length - 1 : 0) : (at + step + buttons.length) % buttons.length;
  ev.preventDefault();
  buttons[next].focus();
}

// ---------------------------------------------------------------------------
// Status poll

function paintStats(s) {
  const queue = num(s.queue);
  const done = num(s.done);
  setText("fig-queue", fmt(queue));
  setText("fig-done", fmt(done));
  setText("fig-pending", fmt(s.pending));
  setText("fig-records", fmt(s.records));
  setText("fact-people", fmt(s.people));
  setText("fact-source", s.source ? s.source : "未取込");
  setText("fact-sha", s.sha256 ? s.sha256 : "—");
  setText("fact-folder", s.dataDirectory ? s.dataDirectory : "—");
  const percent = queue > 0 ? Math.round((done / queue) * 1000) / 10 : 0;
  setText("progress-percent", percent + "%");
  $("progress-bar").style.width = percent + "%";
  $("progress-track").setAttribute("aria-valuenow", String(percent));
  setText("engine-name", s.engine ? baseName(s.engine) : "利用可能なブラウザーが見つかりません");
  $("engine-name").classList.toggle("is-missing", !s.engine);

  const live = liveProgressState(s);
  setText("live-stage", live.stage);
  setText("live-estimate", live.estimate);
  setText("top-stage", s.closing ? "終了処理中" : live.stage);
  const chip = $("live-chip");
  chip.dataset.state = s.closing ? "closing" : live.stage === "待機中" ? "idle" : "busy";
}

async function refresh() {
  if (state.exiting || state.polling) return;
  state.polling = true;
  try {
    const s = await api("/api/stats");
    if (state.exiting) return;
    const ranBefore = state.watch;
    state.tasks = {
      run: s.run,
      recheckRun: s.recheckRun,
      branchRun: s.branchRun,
      sourceRun: s.sourceRun,
      workflow: s.workflow,
    };
    paintStats(s);
    load("taskViews", s);
    updateControls(s);
    noticeCompletedJobs(s);
    load("logPanels", s);

    const scanEnded = !!(ranBefore && ranBefore.source && !(s.sourceRun && s.sourceRun.running));
    if (scanEnded || due("sourceSummary", 12000)) load("sourceSummary", s);
    if (state.view === "collection") {
      if (due("collectionCategories", 7500)) load("collectionCategories");
      if (!(s.recheckRun && s.recheckRun.running)) {
        if (due("recheckCounts", 8000)) load("recheckCounts");
        if (due("reviewPlan", 60000)) load("reviewPlan");
      }
    }
    if (state.view === "characters" && scanEnded) load("sourceList");
  } catch (err) {
    if (!state.exiting) {
      toast(err.message, true);
      $("live-chip").dataset.state = "offline";
      setText("top-stage", "応答がありません");
    }
  } finally {
    state.polling = false;
  }
}

function startPolling() {
  refresh();
  state.pollTimer = setInterval(refresh, POLL_MS);
}

// ---------------------------------------------------------------------------
// Exit

function showShutdownNotice(text, tone) {
  const el = $("shutdown-notice");
  el.textContent = text;
  el.dataset.tone = tone;
  el.hidden = false;
}

async function requestExit() {
  if (state.exiting) return;
  if (!window.confirm("Tolvaneを終了して専用ウィンドウを閉じますか？実行中の作業は安全に中断されます。")) return;
  state.exiting = true;
  clearInterval(state.pollTimer);
  $("exit-button").disabled = true;
  $("live-chip").dataset.state = "closing";
  setText("top-stage", "終了処理中");
  showShutdownNotice("終了指示を送信しています…", "pending");
  try {
    await api("/api/exit", "POST");
    showShutdownNotice(
      "終了指示を受け付けました。保存処理の完了後、Tolvane本体と専用ウィンドウを自動で閉じます。通常のブラウザータブで開いている場合、そのタブだけは手動で閉じてください。",
      "ok",
    );
  } catch (_) {
    showShutdownNotice(
      "終了の通信が切断されました。アプリが終了済みの可能性があります。画面を閉じ、必要なら再起動して保存済み件数を確認してください。",
      "error",
    );
  }
}

// ---------------------------------------------------------------------------
// Start

function init() {
  applyPrefs(readPrefs());
  document.addEventListener("click", (ev) => {
    const target = ev.target instanceof Element ? ev.target.closest("[data-target]") : null;
    if (target) showView(target.dataset.target);
  });
  $("theme-select").addEventListener("change", savePrefs);
  $("zoom-select").addEventListener("change", savePrefs);
  $("display-toggle").addEventListener("click", () => setDisplayPanel($("display-panel").hidden));
  document.addEventListener("keydown", (ev) => {
    if (ev.key === "Escape" && !$("display-panel").hidden && $("completion-backdrop").hidden) {
      setDisplayPanel(false);
      $("display-toggle").focus();
    }
  });
  $("exit-button").addEventListener("click", requestExit);
  $("latest-open").addEventListener("click", () => {
    if (state.lastResult) openCompletionDialog(state.lastResult);
  });
  $("completion-close").addEventListener("click", closeCompletionDialog);
  $("completion-close-x").addEventListener("click", closeCompletionDialog);
  $("completion-open").addEventListener("click", () => {
    const { view, panel } = $("completion-open").dataset;
    closeCompletionDialog();
    showView(view, panel);
  });
  document.addEventListener("keydown", onDialogKey);
  $("completion-backdrop").addEventListener("click", (ev) => {
    if (ev.target === $("completion-backdrop")) closeCompletionDialog();
  });
  showView("overview");
  startPolling();
}

init();
