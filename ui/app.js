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
  libraryRows: new Map(), // url → the row of the latest library page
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
  // A kind without pending pages has nothing to collect.
  const counts = state.categories && state.categories[$("collect-kind").value];
  if (counts && num(counts.pending) === 0 && !(s.run && s.run.status === "収集中")) $("collect-start").disabled = true;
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
// Archive library: search, reading one page, evidence lines

const LIBRARY_PAGE = 80;
const EVIDENCE_PAGE = 80;
const QUALITY_PAGE = 20;
const SOURCE_FILTER_DELAY_MS = 280;

function query(path, params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) q.set(k, v == null ? "" : String(v));
  return path + "?" + q.toString();
}

function libraryQuery() {
  return {
    event: $("lib-event").value.trim(),
    character: $("lib-character").value.trim(),
    text: $("lib-text").value.trim(),
    speaker: $("lib-speaker").value.trim(),
    kind: $("lib-kind").value,
    audit: $("lib-audit").value,
    sort: $("lib-sort").value,
    saved: $("lib-pending").checked ? "pending" : "all",
  };
}

async function loadCharacterNames() {
  const data = await api("/api/characters");
  const names = Array.isArray(data && data.names) ? data.names : [];
  $("lib-character-names").replaceChildren(...names.map((n) => {
    const opt = h("option");
    opt.value = String(n);
    return opt;
  }));
}

// Runs the search from `offset`; with no offset the current one is kept.
async function searchLibrary(offset) {
  if (offset !== undefined) state.library.offset = Math.max(0, offset);
  state.library.query = libraryQuery();
  const params = { ...state.library.query, offset: state.library.offset, limit: LIBRARY_PAGE };
  const data = await api(query("/api/library/index", params));
  paintLibrary(data || {});
}

function paintLibrary(data) {
  const total = num(data.total);
  const items = Array.isArray(data.items) ? data.items : [];
  const offset = state.library.offset;
  state.library.total = total;
  state.libraryRows = new Map(items.map((i) => [i.url, i]));
  setText(
    "lib-summary",
    "該当 " + fmt(total) + "件（保存済み " + fmt(data.matchedSaved) + "件）。本文検索・監査分類はローカル記録のみ。",
  );
  setText("lib-page", total === 0 ? "0 件" : fmt(offset + 1) + "–" + fmt(offset + items.length) + " / " + fmt(total) + "件");
  $("lib-prev").disabled = offset <= 0;
  $("lib-next").disabled = offset + LIBRARY_PAGE >= total;
  const list = $("lib-results");
  if (items.length === 0) {
    list.replaceChildren(h("p", "muted", "条件に一致する原典はありません。"));
    return;
  }
  list.replaceChildren(...items.map(libraryItem));
}

function libraryItem(item) {
  const btn = h(
    "button",
    "result-item" + (item.url === state.selectedLibraryURL ? " is-selected" : ""),
    h("span", "result-line", h("span", item.saved ? "tag tag-saved" : "tag", item.saved ? "● 保存済" : "○ 未収集"),
      h("strong", "", item.title || item.url)),
    h("span", "result-meta", (item.name || item.url) + "・" + (item.saved ? item.auditLabel || "" : "本文未収集")),
    item.preview ? h("span", "result-preview", "本文：" + item.preview) : null,
  );
  btn.type = "button";
  btn.dataset.url = item.url;
  btn.addEventListener("click", () => openRecord(item.url));
  return btn;
}

function clearLibrary() {
  for (const id of ["lib-event", "lib-character", "lib-text", "lib-speaker"]) $(id).value = "";
  $("lib-kind").value = "all";
  $("lib-audit").value = "all";
  $("lib-sort").value = "pending";
  $("lib-pending").checked = false;
  state.selectedLibraryURL = "";
  $("reader").replaceChildren(h("p", "muted", "検索結果からイベントを選ぶと、保存済みの本文を表示します。"));
  $("ev-lines").replaceChildren();
  setText("ev-summary", "");
  return load("librarySearch", 0);
}

// Opens one page in the reader (from the library, or from the quality card).
async function openRecord(url) {
  state.selectedLibraryURL = url;
  state.evidence = { offset: 0 };
  for (const el of document.querySelectorAll("#lib-results .result-item")) {
    el.classList.toggle("is-selected", el.dataset.url === url);
  }
  try {
    const data = await api(query("/api/record", { url }));
    paintRecord(url, data || {});
  } catch (err) {
    $("reader").replaceChildren(h("p", "error-line", err.message));
  }
}

function paintRecord(url, data) {
  const records = Array.isArray(data.records) ? data.records : [];
  const title = records.map((r) => r && (r.event || r.pageTitle)).find(Boolean) || libraryTitle(url) || url;
  const parts = [h("h3", "reader-title", title), h("p", "mono reader-url", url)];
  const name = libraryName(url);
  if (name) parts.push(h("p", "fine-print", "人物ページへの掲載：" + name + "（発話の証明ではありません）"));
  const rechecks = Array.isArray(data.textRechecks) ? data.textRechecks : [];
  if (rechecks.length) parts.push(recheckSummary(rechecks[rechecks.length - 1]));
  const audits = Array.isArray(data.branchAudits) ? data.branchAudits : [];
  if (audits.length) parts.push(branchAuditSummary(audits[audits.length - 1]));
  const toBranch = h("button", "secondary-button", "このURLを分岐監査に送る →");
  toBranch.type = "button";
  toBranch.addEventListener("click", () => sendToBranchAudit(url));
  const toCompare = h("button", "secondary-button", "このURLを旧・新本文で比較");
  toCompare.type = "button";
  toCompare.addEventListener("click", () => sendToComparison(url));
  parts.push(h("div", "actions", toBranch, toCompare));
  if (records.length === 0) {
    parts.push(h("p", "muted", "このイベントの本文は未収集です。"));
  } else {
    for (const rec of records) parts.push(recordBlock(rec || {}));
  }
  $("reader").replaceChildren(...parts);
}

// The title and character names of a page as the search result showed them.
function libraryTitle(url) {
  const row = state.libraryRows.get(url);
  return row ? row.title : "";
}
function libraryName(url) {
  const row = state.libraryRows.get(url);
  return row && row.name ? row.name : "";
}

function orMissing(v, missing) {
  return v === undefined || v === null || v === "" ? missing : String(v);
}

function recheckSummary(a) {
  const changes = Array.isArray(a.choiceChanges) ? a.choiceChanges : [];
  return h(
    "div",
    "audit-box",
    h("p", "", "本文再確認：" + orMissing(a.status, "不明")),
    h("p", "fine-print",
      "JP行 " + orMissing(a.originalLines, "不明") + " → " + orMissing(a.observedLines, "不明") +
      "・選択肢 " + orMissing(a.originalChoices, "不明") + " → " + orMissing(a.observedChoices, "不明")),
    a.note ? h("p", "fine-print", a.note) : null,
    ...changes.map((c) =>
      h("p", "fine-print change-line",
        "位置 " + orMissing(c.position, "不明") + "：旧：" + orMissing(c.previous, "（存在せず）") +
        " ／ 今回：" + orMissing(c.current, "（取得できず）"))),
  );
}

function outcomeList(list, none) {
  return Array.isArray(list) && list.length ? list.join("・") : none;
}

function branchAuditSummary(a) {
  return h(
    "div",
    "audit-box",
    h("p", "", "追加の分岐監査：" + orMissing(a.status, "不明")),
    h("p", "fine-print",
      "取得：" + outcomeList(a.capturedOutcomes, "未取得") + "・想定：" + outcomeList(a.expectedOutcomes, "未確認")),
  );
}

function speakerLabel(u) {
  if (u.type === "choice") return "選択肢候補（画面由来・未独立監査）";
  let label = u.speaker ? String(u.speaker) : "話者未特定";
  if (String(u.confidence || "").includes("未監査")) label += "（未監査）";
  return label;
}

function recordBlock(rec) {
  const jp = Array.isArray(rec.jpLines) ? rec.jpLines : [];
  const utterances = Array.isArray(rec.utterances) && rec.utterances.length ? rec.utterances : null;
  const coverage = (rec.branchCoverage && rec.branchCoverage.status) || "未検証";
  const head = h("p", "record-head", "分岐：" + (rec.branch || "表示中") + "・" + coverage + "・JP " + fmt(jp.length) + "行");
  const obs = rec.displayObservation;
  const observed = obs
    ? h("p", "fine-print", "表示観測：" + (obs.preferenceNotice === "unconfigured-warning-visible"
      ? "サイト設定未完了の警告が表示" : "設定警告は観測されず（設定値は不明）"))
    : null;
  const lines = (utterances || jp.map((text) => ({ text, type: "unattributed" }))).map((u) =>
    h("div", "line" + (u.type === "choice" ? " is-choice" : ""), h("span", "line-speaker", speakerLabel(u)), h("span", "line-text", u.text || "")),
  );
  return h("section", "record", head, observed, h("div", "line-list", ...lines));
}

function sendToBranchAudit(url) {
  state.branchAuditURL = url;
  const field = $("branch-url");
  if (field) field.value = url;
  showView("collection", "panel-branch");
  toast("分岐監査の対象URLに設定しました（収集はまだ開始していません）");
}

function sendToComparison(url) {
  state.compareTarget = { url, branch: "initial" };
  const field = $("compare-url");
  if (field) field.value = url;
  const branch = $("compare-branch");
  if (branch) branch.value = "initial";
  showView("collection", "panel-compare");
}

// Evidence lines of the selected page; `more` pages on.
async function searchEvidence(more) {
  const url = state.selectedLibraryURL;
  if (!url) {
    setText("ev-summary", "先にイベントを選択してください。");
    $("ev-lines").replaceChildren();
    return;
  }
  const ev = state.evidence || { offset: 0 };
  const offset = more ? ev.offset + EVIDENCE_PAGE : 0;
  const data = await api(query("/api/library/evidence-lines", {
    url,
    // An empty branch lists every branch.
    branch: $("ev-branch").value === "all" ? "" : $("ev-branch").value,
    speaker: $("ev-speaker").value.trim(),
    text: $("ev-text").value.trim(),
    offset,
    limit: EVIDENCE_PAGE,
  }));
  const items = Array.isArray(data && data.items) ? data.items : [];
  const total = num(data && data.total);
  state.evidence = { offset };
  setText("ev-summary", fmt(total) + "行中 " + (total ? fmt(offset + 1) + "–" + fmt(offset + items.length) : "0") + "行目。" + (data.note || ""));
  $("ev-more").disabled = offset + EVIDENCE_PAGE >= total;
  $("ev-lines").replaceChildren(...items.map(evidenceLine));
}

function evidenceLine(l) {
  let speaker = l.speaker ? String(l.speaker) : "話者未特定";
  if (String(l.speakerConfidence || "").includes("未監査")) speaker += "（未監査）";
  const refs = Array.isArray(l.sourceRefs) && l.sourceRefs.length ? l.sourceRefs.join("、") : "登録なし";
  return h(
    "div",
    "evidence-line",
    h("p", "fine-print", [l.branch || "初期表示", speaker, l.recordOrigin || "", l.capturedAt ? shortDate(l.capturedAt) : "時刻記録なし"].join("・")),
    h("p", "line-text", l.text || ""),
    h("p", "fine-print", "話者根拠: " + (l.speakerConfidence || "未確認") + "・出典参照: " + refs),
  );
}

// ---------------------------------------------------------------------------
// Dashboard: local quality check and source summary

async function loadQuality(offset) {
  const grade = $("quality-grade").value;
  const data = await api(query("/api/library/quality", { grade, offset, limit: QUALITY_PAGE }));
  const counts = (data && data.counts) || {};
  const gradeTotal = grade === "all" ? num(data.total) : num(counts[grade]);
  state.quality = { offset, gradeTotal };
  setText(
    "quality-summary",
    "保存済み " + fmt(data.checked) + "件を検査：初期表示なし " + fmt(counts["missing-initial"]) + "件・要確認 " +
      fmt(counts.attention) + "件・ローカル合格 " + fmt(counts["local-pass"]) + "件",
  );
  const items = Array.isArray(data.items) ? data.items : [];
  $("quality-items").replaceChildren(...items.map(qualityItem));
  $("quality-next").disabled = offset + QUALITY_PAGE >= gradeTotal;
}

const GRADE_LABELS = { "missing-initial": "初期表示なし", attention: "要確認", "local-pass": "ローカル合格" };

function qualityItem(item) {
  const flags = Array.isArray(item.flags) && item.flags.length ? item.flags.join("／") : "指摘なし";
  const open = h("button", "link-button", "ライブラリで開く");
  open.type = "button";
  open.addEventListener("click", () => {
    showView("library");
    openRecord(item.url);
  });
  return h(
    "div",
    "quality-item",
    h("p", "result-line", h("span", "tag tag-" + item.grade, GRADE_LABELS[item.grade] || item.grade), h("strong", "", item.title || item.url)),
    h("p", "fine-print", "JP " + fmt(item.jpLines) + "行・" + flags),
    open,
  );
}

const SOURCE_GROUPS = ["character", "support", "scenario"];
const SCAN_KIND_LABELS = {
  all: "すべて",
  character: "人物ページ",
  support: "サポートカード",
  scenario: "イベントシナリオ",
  materials: "サポートカード＋イベントシナリオ",
  other: "その他",
};

async function loadSourceSummary(s) {
  try {
    const data = await api(query("/api/source-pages", { q: "", kind: "all" }));
    const by = (data && data.byType) || {};
    const scanned = (data && data.scannedByType) || {};
    for (const g of SOURCE_GROUPS) {
      const n = num(by[g]);
      const done = num(scanned[g]);
      setText("sum-" + g, fmt(done) + " / " + fmt(n) + "（未走査 " + fmt(Math.max(0, n - done)) + "）");
    }
  } catch (_) {
    for (const g of SOURCE_GROUPS) setText("sum-" + g, "資料一覧を読み込めません");
  }
  paintScanLine(s && s.sourceRun);
}

function paintScanLine(r) {
  if (!r || !r.startedAt) {
    setText("sum-scan", "まだ走査していません");
    return;
  }
  setText(
    "sum-scan",
    "直近の走査：" + (SCAN_KIND_LABELS[r.kind] || r.kind || "すべて") + "・" + (r.status || "待機") + "・" +
      fmt(r.done) + "/" + fmt(r.goal) + "ページ・間隔" + fmt(r.minSeconds) + "秒" + (r.lastUrl ? "・" + r.lastUrl : ""),
  );
}

// ---------------------------------------------------------------------------
// URL registration and source scans

async function loadSourceList() {
  const data = await api(query("/api/source-pages", { q: $("src-filter").value.trim(), kind: $("src-kind-filter").value }));
  const by = (data && data.byType) || {};
  const scanned = (data && data.scannedByType) || {};
  for (const g of SOURCE_GROUPS) {
    setText("src-count-" + g, fmt(by[g]));
    setText("src-scanned-" + g, "走査済 " + fmt(scanned[g]));
  }
  setText("src-list-count", "登録 " + fmt(data && data.queued) + "件・走査済 " + fmt(data && data.scanned) + "件");
  const items = Array.isArray(data && data.items) ? data.items : [];
  $("src-list").replaceChildren(
    ...(items.length ? items.map(sourceItem) : [h("p", "muted", "一致する資料ページがありません")]),
  );
}

function sourceItem(p) {
  const btn = h(
    "button",
    "result-item" + (p.url === state.selectedSourceURL ? " is-selected" : ""),
    h("span", "result-line", h("strong", "", p.title || p.url), h("span", p.scanned ? "tag tag-saved" : "tag", p.scanned ? "● 走査済" : "○ 未走査")),
    h("span", "result-meta", (SCAN_KIND_LABELS[p.type] || p.type) + "・" + p.url),
  );
  btn.type = "button";
  btn.dataset.url = p.url;
  btn.addEventListener("click", () => selectSource(p));
  return btn;
}

function selectSource(p) {
  state.selectedSourceURL = p.url;
  for (const el of document.querySelectorAll("#src-list .result-item")) {
    el.classList.toggle("is-selected", el.dataset.url === p.url);
  }
  $("scan-url").value = p.url;
  if (SCAN_KIND_LABELS[p.type] && p.type !== "other") $("scan-kind").value = p.type;
  syncScanInterval();
  if (p.type === "character") {
    $("person-name").value = p.title || "";
    $("person-url").value = p.url;
  }
  toast("走査候補を選択しました");
}

// Support cards alone may be visited every 20 seconds; everything else
// waits at least 30.
function syncScanInterval() {
  const support = $("scan-kind").value === "support";
  const select = $("scan-interval");
  const twenty = select.querySelector('option[value="20"]');
  twenty.disabled = !support;
  if (support) select.value = "20";
  else if (select.value === "20") select.value = "30";
  setText(
    "scan-interval-help",
    support
      ? "サポートカードだけを走査するときは20秒間隔を選べます。"
      : "人物ページ・イベントシナリオを含む走査は30秒以上の間隔で行います。",
  );
}

async function afterRegistration() {
  await Promise.all([refresh(), load("sourceList"), load("characterNames")]);
}

async function registerPerson() {
  const name = $("person-name").value.trim();
  const url = $("person-url").value.trim();
  if (!name || !url) return toast("名前と人物ページURLを指定してください", true);
  if (!window.confirm("「" + name + "」を仮のキーで登録します。このキーはどのデータベースとも照合されていません。登録しますか？")) return;
  try {
    const r = await api("/api/register-character", "POST", { name, url });
    toast(r && r.created ? "人物を仮登録しました" : "この人物はすでに登録済みです");
    await afterRegistration();
  } catch (err) {
    toast(err.message, true);
  }
}

async function registerSource() {
  const url = $("source-url").value.trim();
  const title = $("source-title").value.trim();
  if (!url || !title) return toast("資料タイトルとURLを指定してください", true);
  try {
    const r = await api("/api/register-source", "POST", { url, title, kind: $("source-kind").value });
    toast(r && r.created ? "資料ページを登録しました" : "この資料ページは登録済みです");
    await afterRegistration();
  } catch (err) {
    toast(err.message, true);
  }
}

function listLength(v) {
  return Array.isArray(v) ? v.length : 0;
}

async function seedMaterials() {
  try {
    const r = await api("/api/seed-materials", "POST", {});
    toast("一覧入口を登録しました：新規 " + listLength(r && r.new) + "件・登録済み " + listLength(r && r.existing) + "件");
    await afterRegistration();
  } catch (err) {
    toast(err.message, true);
  }
}

function scanBody(url, kind) {
  return {
    url,
    limit: Number($("scan-limit").value),
    interval: Number($("scan-interval").value),
    kind,
  };
}

async function startScan() {
  const body = scanBody($("scan-url").value.trim(), $("scan-kind").value);
  const target = body.url || "未走査のページを順に";
  if (!window.confirm(
    "資料ページを走査します。\n対象：" + target + "\n種類：" + SCAN_KIND_LABELS[body.kind] + "\nページ数：" + body.limit +
      "\n間隔：" + body.interval + "秒",
  )) return;
  try {
    await api("/api/scan-source", "POST", body);
    toast("走査を開始しました");
    await refresh();
  } catch (err) {
    toast(err.message, true);
  }
}

async function stopScan() {
  try {
    await api("/api/stop-source", "POST");
    toast("走査の停止を要求しました");
    await refresh();
  } catch (err) {
    toast(err.message, true);
  }
}

const AUTO_SCAN_INTERVALS = { support: 20, scenario: 30, materials: 30 };

async function autoScan(kind) {
  const interval = AUTO_SCAN_INTERVALS[kind];
  const limit = Number($("scan-limit").value);
  if (!window.confirm(
    SCAN_KIND_LABELS[kind] + "の一覧入口を登録し、未走査のページを" + limit + "件まで" + interval + "秒間隔で走査します。開始しますか？",
  )) return;
  try {
    await api("/api/seed-materials", "POST", { kind });
    $("scan-url").value = "";
    $("scan-kind").value = kind;
    syncScanInterval();
    $("scan-interval").value = String(interval);
    await api("/api/scan-source", "POST", { url: "", limit, interval, kind });
    toast("自動走査を開始しました");
    await refresh();
  } catch (err) {
    toast("自動走査: " + err.message, true);
  }
}

async function recheckMaterials() {
  if (!window.confirm("以前走査したサポートカード・イベントシナリオの一覧を未走査に戻し、次の走査で再点検できるようにしますか？")) return;
  try {
    const r = await api("/api/recheck-materials", "POST");
    toast("再点検の準備完了：" + listLength(r && r.requeued) + "件");
    await load("sourceList");
  } catch (err) {
    toast(err.message, true);
  }
}

function paintSourceRun(s) {
  const r = (s && s.sourceRun) || {};
  setText("scan-progress", fmt(r.done) + " / " + fmt(r.goal));
  setText("scan-status", r.status || "待機");
  const history = Array.isArray(r.history) && r.history.length ? r.history : null;
  $("scan-history").replaceChildren(...(history ? history.map((l) => h("li", "", l)) : [h("li", "muted", "まだ走査していません")]));
  $("scan-error").hidden = !r.lastError;
  setText("scan-error", r.lastError || "");
  paintScanLine(r);
}

// ---------------------------------------------------------------------------
// Wiring of the library, quality and source controls

function onEnter(id, fn) {
  $(id).addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") {
      ev.preventDefault();
      fn();
    }
  });
}

function initLibraryViews() {
  loaders.characterNames = loadCharacterNames;
  loaders.librarySearch = (offset) => searchLibrary(offset === undefined ? 0 : offset);
  loaders.sourceList = loadSourceList;
  loaders.sourceSummary = loadSourceSummary;
  loaders.taskViews = paintSourceRun;

  const fresh = () => load("librarySearch", 0);
  for (const id of ["lib-event", "lib-character", "lib-text", "lib-speaker"]) onEnter(id, fresh);
  for (const id of ["lib-kind", "lib-audit", "lib-sort", "lib-pending"]) $(id).addEventListener("change", fresh);
  $("lib-search").addEventListener("click", fresh);
  $("lib-clear").addEventListener("click", clearLibrary);
  $("lib-prev").addEventListener("click", () => load("librarySearch", Math.max(0, state.library.offset - LIBRARY_PAGE)));
  $("lib-next").addEventListener("click", () => load("librarySearch", state.library.offset + LIBRARY_PAGE));

  const evidence = () => load("evidence", false);
  loaders.evidence = searchEvidence;
  onEnter("ev-speaker", evidence);
  onEnter("ev-text", evidence);
  $("ev-branch").addEventListener("change", evidence);
  $("ev-search").addEventListener("click", evidence);
  $("ev-more").addEventListener("click", () => load("evidence", true));

  loaders.quality = loadQuality;
  $("quality-run").addEventListener("click", () => load("quality", 0));
  $("quality-grade").addEventListener("change", () => load("quality", 0));
  $("quality-next").addEventListener("click", () => load("quality", ((state.quality && state.quality.offset) || 0) + QUALITY_PAGE));

  $("person-register").addEventListener("click", registerPerson);
  $("source-register").addEventListener("click", registerSource);
  $("seed-materials").addEventListener("click", seedMaterials);
  let filterTimer = 0;
  $("src-filter").addEventListener("input", () => {
    clearTimeout(filterTimer);
    filterTimer = setTimeout(() => load("sourceList"), SOURCE_FILTER_DELAY_MS);
  });
  $("src-kind-filter").addEventListener("change", () => load("sourceList"));
  $("scan-kind").addEventListener("change", syncScanInterval);
  $("scan-start").addEventListener("click", startScan);
  $("scan-stop").addEventListener("click", stopScan);
  for (const btn of document.querySelectorAll("[data-auto-scan]")) {
    btn.addEventListener("click", () => autoScan(btn.dataset.autoScan));
  }
  $("recheck-materials").addEventListener("click", recheckMaterials);
  $("source-diagnostics").addEventListener("click", () =>
    saveJSON("/api/diagnostics", "Tolvane_Studio_diagnostic_log.json"));
  $("scan-kind").value = "character";
  $("scan-interval").value = "30";
  syncScanInterval();
}

// ---------------------------------------------------------------------------
// Collection view: collection run, workflow, recheck, single-page branch audit

const KIND_LABELS = {
  all: "すべて",
  character: "キャラクター関連",
  support: "サポートカード",
  scenario: "イベントシナリオ",
  unclassified: "出典未分類",
};
const RECHECK_LABELS = { combined: "統合（本文＋分岐）", branch: "分岐取得漏れ", text: "初期本文" };
const ISSUE_WORDS = ["要確認", "抽出差分", "不一致", "失敗", "安全停止", "未検証", "中断", "エラー", "欠落", "異常"];
const LOG_RECENT = 12;
const LOG_ISSUES = 25;
const PLAN_LIMIT = 15;
const DIFF_LIMIT = 150;
const OUTCOME_COUNT = 12;
// The page does not know the source host; the server checks it on start.
const TRANSCRIPT_URL = /^https:\/\/[^/?#\s]+\/jp\/transcript\/[0-9]+\/?$/;

function isZeroControlLine(line) {
  return line.includes("可視Outcomeが見つかりません") || line.includes("可視分岐0件");
}

// The lines a log panel shows in `mode`, with the empty text to show instead.
function filteredLog(lines, mode) {
  const all = Array.isArray(lines) ? lines.map(String) : [];
  const zero = all.filter(isZeroControlLine).length;
  if (mode === "all") return { shown: all, total: all.length, zero, empty: "まだ記録がありません。" };
  if (mode === "recent") return { shown: all.slice(-LOG_RECENT), total: all.length, zero, empty: "まだ記録がありません。" };
  const issues = all.filter((l) => !isZeroControlLine(l) && ISSUE_WORDS.some((w) => l.includes(w)));
  return {
    shown: issues.slice(-LOG_ISSUES),
    total: all.length,
    zero,
    empty: "重大な差分・操作失敗は直近の履歴にありません。",
  };
}

function paintList(id, lines, empty) {
  $(id).replaceChildren(...(lines.length ? lines.map((l) => h("li", "", l)) : [h("li", "muted", empty)]));
}

function paintLogPanels(s) {
  const run = filteredLog(s.run && s.run.history, $("run-log-mode").value);
  paintList("run-log", run.shown, run.empty);
  setText(
    "run-log-summary",
    "表示 " + fmt(Math.min(run.shown.length, LOG_ISSUES)) + "行／全 " + fmt(run.total) + "行" +
      (run.zero ? "・可視分岐0件 " + fmt(run.zero) + "行（詳細で確認）" : ""),
  );
  const rc = filteredLog(s.recheckRun && s.recheckRun.history, $("rc-log-mode").value);
  paintList("rc-log", rc.shown, rc.empty);
  const rcShown = $("rc-log-mode").value === "issues" ? Math.min(rc.shown.length, LOG_ISSUES) : rc.shown.length;
  setText("rc-log-summary", "表示 " + fmt(rcShown) + "行／全 " + fmt(rc.total) + "行");
}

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

function paintTaskViews(s) {
  paintSourceRun(s);
  paintCollectionRun(s);
  paintWorkflow(s);
  paintRecheckRun(s);
  paintBranchRun(s);
}

async function loadCollectionCategories() {
  try {
    const data = await api("/api/collection-categories");
    state.categories = (data && data.categories) || {};
    state.categoryOverlap = num(data && data.overlap);
    paintCategoryPreview();
  } catch (err) {
    state.categories = null;
    setText("collect-preview", "分類件数を取得できません：" + err.message);
  }
}

function paintCategoryPreview() {
  if (!state.categories) return;
  const kind = $("collect-kind").value;
  const c = state.categories[kind] || {};
  setText(
    "collect-preview",
    KIND_LABELS[kind] + "：未収集 " + fmt(c.pending) + "件／全 " + fmt(c.total) + "件（収集済み " + fmt(c.done) +
      "件）・複数分類 " + fmt(state.categoryOverlap) + "件。分類は掲載元であり発話者ではありません。",
  );
  if (state.lastStats) updateControls(state.lastStats);
}

async function startCollection() {
  const body = {
    limit: Number($("collect-limit").value),
    interval: Number($("collect-interval").value),
    kind: $("collect-kind").value,
    autoBranches: $("collect-branches").checked,
  };
  if (!window.confirm(
    "本文の収集を開始します。\n分類：" + KIND_LABELS[body.kind] + "\n件数：" + body.limit + "件\n間隔：" + body.interval +
      "秒\n可視分岐の自動取得：" + (body.autoBranches ? "有効" : "無効") + "\n初めての場合は1件で試すことをおすすめします。",
  )) return;
  await post("/api/start", body, "収集を開始しました");
}

// Posts a command, shows its toast, and polls at once.
async function post(path, body, done) {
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

async function startWorkflow() {
  const body = {
    collectLimit: Number($("wf-collect-limit").value),
    collectInterval: Number($("wf-collect-interval").value),
    kind: $("wf-kind").value,
    autoBranches: $("wf-branches").checked,
    recheckMode: $("wf-recheck-mode").value,
    recheckLimit: Number($("wf-recheck-limit").value),
    recheckInterval: Number($("wf-recheck-interval").value),
  };
  if (!window.confirm(
    "自動連続実行を開始します。\n1. 本文収集：" + KIND_LABELS[body.kind] + "を最大" + body.collectLimit + "件・" +
      body.collectInterval + "秒間隔\n2. 完全バックアップと読戻し検証\n3. 再確認：" + RECHECK_LABELS[body.recheckMode] +
      "を最大" + body.recheckLimit + "件・" + body.recheckInterval + "秒間隔\n4. 最終バックアップと読戻し検証",
  )) return;
  await post("/api/workflow/start", body, "連続実行を開始しました。工程は自動で切り替わります。");
}

async function resumeWorkflow() {
  const recheckLimit = Number($("wf-recheck-limit").value);
  if (!window.confirm("検証済みバックアップの後から、再確認（最大" + recheckLimit + "件）と最終バックアップを再開しますか？")) return;
  await post("/api/workflow/resume", { recheckLimit }, "連続実行を再開しました");
}

async function loadRecheckCounts() {
  const c = (await api("/api/recheck/counts")) || {};
  setText("rc-branch", fmt(c.branchPending) + "件（旧記録で2分岐以上 " + fmt(c.branchKnownChoices) + "件）");
  setText("rc-text", fmt(c.textPending) + "件");
  setText("rc-combined", fmt(c.combinedPending) + "件");
  setText("rc-note", c.note || "");
}

async function startRecheck(mode) {
  const body = { mode, limit: Number($("rc-limit").value), interval: Number($("rc-interval").value) };
  if (!window.confirm(
    "保存済みページを再確認します。\n種類：" + RECHECK_LABELS[mode] + "\n件数：" + body.limit + "件\n間隔：" + body.interval + "秒",
  )) return;
  await post("/api/recheck/start", body, RECHECK_LABELS[mode] + "の再確認を開始しました");
}

async function loadBranchCandidates() {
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

async function startBranchAudit() {
  const url = $("branch-url").value.trim();
  if (!TRANSCRIPT_URL.test(url)) return toast("収集済みの原典本文URLを指定してください", true);
  if (!window.confirm("このページの分岐を画面で切り替えて監査します。\n" + url)) return;
  await post("/api/branch-audit/start", { url }, "分岐監査を開始しました");
}

// ---------------------------------------------------------------------------
// Review tools: plan, difference profiles, comparison

const COVERAGE_KEYS = ["verified", "content-diff", "no-visible-controls", "single-control", "control-issue", "unexamined"];
// The evidence classes as the server labels them.
const COVERAGE_LABELS = {
  verified: "可視分岐を取得済み",
  "content-diff": "分岐取得済み・本文差分あり",
  "no-visible-controls": "結果ボタン0件・未検証",
  "single-control": "結果ボタン1件・未検証",
  "control-issue": "操作・表示の確認が必要",
  unexamined: "可視分岐は未確認",
};
const CATEGORY_NAMES = {
  choice: "選択肢だけ",
  speech: "会話・地の文等",
  mixed: "複合差分",
  same: "一致",
  "no-baseline": "比較元なし",
  truncated: "長文・保留",
};
const LINE_TYPES = { choice: "選択肢候補", dialogue: "会話", monologue: "モノローグ", unattributed: "地の文" };

function button(text, onClick, className = "secondary-button") {
  const b = h("button", className, text);
  b.type = "button";
  b.addEventListener("click", onClick);
  return b;
}

function setComparison(url, branch) {
  $("compare-url").value = url;
  $("compare-branch").value = branch && branch !== "表示中" ? branch : "initial";
}

async function loadReviewPlan() {
  const data = (await api(query("/api/review/plan", { mode: $("plan-mode").value, limit: PLAN_LIMIT }))) || {};
  const coverage = data.coverage || {};
  setText("plan-coverage", COVERAGE_KEYS.map((k) => COVERAGE_LABELS[k] + " " + fmt(coverage[k])).join("・"));
  const items = Array.isArray(data.items) ? data.items : [];
  setText(
    "plan-note",
    "未確認候補 " + fmt(data.pending) + "件のうち " + fmt(items.length) + "件を表示。同じ順序で一括再確認の対象を選びます。" + (data.note || ""),
  );
  $("plan-items").replaceChildren(
    ...(items.length
      ? items.map((c) =>
          h("div", "plan-item",
            h("p", "result-line", h("span", "tag", c.priority || ""), h("strong", "", c.title || c.url)),
            h("p", "fine-print", (c.reason || "") + "・" + ((c.coverage && c.coverage.label) || "")),
            h("p", "fine-print mono", c.url),
            button("比較画面に設定", () => {
              setComparison(c.url, "initial");
              $("panel-compare").scrollIntoView({ block: "start" });
            }, "link-button")))
      : [h("p", "muted", "この種類の未確認候補はありません。")]),
  );
}

async function loadDifferenceProfiles() {
  const category = $("diff-category").value;
  const data = (await api(query("/api/review/differences", { category, limit: DIFF_LIMIT }))) || {};
  const items = Array.isArray(data.items) ? data.items : [];
  const counts = data.categories || {};
  setText(
    "diff-summary",
    Object.keys(CATEGORY_NAMES).map((k) => CATEGORY_NAMES[k] + " " + fmt(counts[k])).join("・") + "（該当 " +
      fmt(data.total) + "件・表示 " + fmt(items.length) + "件）" + (data.note ? "。" + data.note : ""),
  );
  $("diff-items").replaceChildren(...items.map((p) =>
    h("div", "plan-item",
      h("p", "result-line", h("strong", "", p.title || p.url), h("span", "tag", p.branch === "initial" ? "初期表示" : p.branch)),
      h("p", "fine-print",
        (p.label || "") + "・選択肢 " + fmt(p.choice) + "・会話 " + fmt(p.dialogue) + "・地の文 " + fmt(p.narration) +
          (p.truncated ? "・行数上限あり" : "")),
      button("比較する", () => {
        setComparison(p.url, p.branch);
        load("comparison");
      }, "link-button"))));
}

async function loadCompareCandidates() {
  const data = (await api("/api/review/compare-candidates")) || {};
  const items = Array.isArray(data.items) ? data.items : [];
  $("compare-candidates").replaceChildren(...items.map((c) => {
    const opt = h("option", "", (c.title || c.url) + "｜" + (c.branch === "initial" ? "初期表示" : c.branch) + "｜" + (c.status || ""));
    opt.value = JSON.stringify([c.url, c.branch]);
    return opt;
  }));
}

async function runComparison() {
  const url = $("compare-url").value.trim();
  const data = (await api(query("/api/review/compare", { url, branch: $("compare-branch").value }))) || {};
  state.comparison = data;
  if (data.status !== "ready") {
    setText("compare-summary", data.note || "");
    $("compare-rows").replaceChildren();
    return;
  }
  setText(
    "compare-summary",
    "旧 " + fmt(data.oldLines) + "行・新 " + fmt(data.newLines) + "行・差分 " + fmt(data.differentRows) + "行・選択肢の変化 " +
      fmt(data.choiceChangeRows) + "行" + (data.truncated ? "｜各350行まで表示" : "") + "。" + (data.note || ""),
  );
  const rows = Array.isArray(data.rows) ? data.rows : [];
  $("compare-rows").replaceChildren(
    h("div", "compare-row compare-head", h("span", "", "旧本文"), h("span", "", "新本文")),
    ...rows.map(compareRow),
  );
  filterComparison();
}

function typeTag(type) {
  return type ? h("span", "tag", LINE_TYPES[type] || type) : null;
}

function compareRow(r) {
  const row = h(
    "div",
    "compare-row is-" + r.kind,
    h("span", "", typeTag(r.oldType), r.previous || ""),
    h("span", "", typeTag(r.newType), r.current || ""),
  );
  row.dataset.kind = r.kind;
  row.dataset.choice = r.oldType === "choice" || r.newType === "choice" ? "1" : "";
  return row;
}

// The line filter only hides rows.
function filterComparison() {
  const mode = $("compare-filter").value;
  for (const row of document.querySelectorAll("#compare-rows .compare-row:not(.compare-head)")) {
    const hide = (mode !== "all" && row.dataset.kind === "same") || (mode === "choices" && !row.dataset.choice);
    row.hidden = hide;
  }
}

function initCollectionView() {
  loaders.taskViews = (s) => {
    state.lastStats = s;
    paintTaskViews(s);
    paintBackupFacts(s);
  };
  loaders.logPanels = paintLogPanels;
  loaders.collectionCategories = loadCollectionCategories;
  loaders.recheckCounts = loadRecheckCounts;
  loaders.branchCandidates = loadBranchCandidates;
  loaders.reviewPlan = loadReviewPlan;
  loaders.differenceProfiles = loadDifferenceProfiles;
  loaders.compareCandidates = loadCompareCandidates;
  loaders.comparison = runComparison;

  const branches = $("compare-branch");
  branches.append(Object.assign(h("option", "", "初期表示"), { value: "initial" }));
  for (let n = 1; n <= OUTCOME_COUNT; n++) branches.append(Object.assign(h("option", "", "結果" + n), { value: "結果" + n }));

  $("collect-kind").addEventListener("change", paintCategoryPreview);
  $("collect-start").addEventListener("click", startCollection);
  $("collect-stop").addEventListener("click", () => post("/api/stop", undefined, "停止を要求しました"));
  for (const id of ["run-log-mode", "rc-log-mode"]) {
    $(id).addEventListener("change", () => state.lastStats && paintLogPanels(state.lastStats));
  }
  $("wf-start").addEventListener("click", startWorkflow);
  $("wf-resume").addEventListener("click", resumeWorkflow);
  $("wf-stop").addEventListener("click", () => post("/api/workflow/stop", undefined, "連続実行の停止を要求しました"));
  for (const btn of document.querySelectorAll("[data-recheck-mode]")) {
    btn.addEventListener("click", () => startRecheck(btn.dataset.recheckMode));
  }
  $("rc-stop").addEventListener("click", () => post("/api/recheck/stop", undefined, "停止を要求しました"));
  $("branch-use").addEventListener("click", () => {
    if ($("branch-candidates").value) $("branch-url").value = $("branch-candidates").value;
  });
  $("branch-start").addEventListener("click", startBranchAudit);
  $("branch-stop").addEventListener("click", () => post("/api/branch-audit/stop", undefined, "停止を要求しました"));
  $("plan-mode").addEventListener("change", () => load("reviewPlan"));
  $("plan-run").addEventListener("click", () => load("reviewPlan"));
  $("diff-category").addEventListener("change", () => load("differenceProfiles"));
  $("diff-run").addEventListener("click", () => load("differenceProfiles"));
  $("compare-use").addEventListener("click", () => {
    if (!$("compare-candidates").value) return;
    const [url, branch] = JSON.parse($("compare-candidates").value);
    setComparison(url, branch);
  });
  $("compare-run").addEventListener("click", () => load("comparison"));
  $("compare-filter").addEventListener("change", filterComparison);
}

// ---------------------------------------------------------------------------
// Backup view: import, downloads, verified local backup, merge

function chosenFile(id) {
  const input = $(id);
  return input.files && input.files.length ? input.files[0] : null;
}

function uploadForm(file) {
  const form = new FormData();
  form.append("file", file, file.name);
  return form;
}

async function importDocument() {
  const file = chosenFile("import-file");
  if (!file) return toast("JSONファイルを選んでください", true);
  if (!window.confirm("「" + file.name + "」を検証して新しいスナップショットとして取り込みますか？")) return;
  const btn = $("import-run");
  btn.disabled = true;
  toast("JSONを検証・保存しています…");
  try {
    const r = (await api("/api/import", "POST", uploadForm(file))) || {};
    toast("取込完了：登録URL " + fmt(r.queue) + "件・本文レコード " + fmt(r.records) + "件");
  } catch (err) {
    toast(err.message, true);
  } finally {
    btn.disabled = false;
    await refresh();
  }
}

function resultLines(id, lines, isError) {
  const area = $(id);
  area.classList.toggle("is-error", !!isError);
  area.replaceChildren(...lines.map((l) => h("p", "", l)));
}

async function saveLocalBackup() {
  const btn = $("local-save");
  btn.disabled = true;
  resultLines("local-result", ["保存と独立読戻し検証を実行中…"]);
  try {
    const r = (await api("/api/backup/local-save", "POST")) || {};
    resultLines("local-result", [
      "保存成功・読戻し検証成功",
      "保存先：" + (r.path || ""),
      "サイズ：" + fmt(r.bytes) + "バイト",
      "SHA-256：" + (r.sha256 || ""),
      "登録URL " + fmt(r.queue) + "件・本文レコード " + fmt(r.records) + "件・資料ページ " + fmt(r.sourcePages) +
        "件・走査記録 " + fmt(r.sourceScans) + "件",
    ]);
    toast("アプリ内への完全バックアップ保存・読戻し検証に成功しました。");
  } catch (err) {
    resultLines("local-result", ["保存または検証に失敗：" + err.message], true);
  } finally {
    btn.disabled = false;
  }
}

async function mergeDocument() {
  const file = chosenFile("merge-file");
  if (!file) return toast("統合元の原典JSONを選択してください", true);
  if (!window.confirm("「" + file.name + "」を現在の原典に統合しますか？既存の本文は変更されず、統合前の状態は別ファイルに保存されます。")) return;
  const btn = $("merge-run");
  btn.disabled = true;
  try {
    const r = (await api("/api/merge", "POST", uploadForm(file))) || {};
    const conflicts = Array.isArray(r.conflicts) ? r.conflicts : [];
    resultLines("merge-result", [
      "新規URL " + fmt(r.newUrls) + "件・新規人物 " + fmt(r.newCharacters) + "件・新規資料ページ " + fmt(r.newSourcePages) +
        "件・新規本文 " + fmt(r.newRecords) + "件・衝突 " + fmt(r.collisionCount) + "件",
      ...conflicts,
    ]);
    toast("差分統合しました。結果と件数を確認してください");
  } catch (err) {
    resultLines("merge-result", ["統合失敗：" + err.message], true);
  } finally {
    btn.disabled = false;
    await refresh();
  }
}

function paintBackupFacts(s) {
  setText("backup-sha", s.sha256 ? s.sha256 : "—");
  setText("backup-folder", s.dataDirectory ? s.dataDirectory : "—");
}

function initBackupView() {
  const showName = (input, label, none) =>
    $(input).addEventListener("change", () => setText(label, chosenFile(input) ? chosenFile(input).name : none));
  showName("import-file", "import-name", "ファイル未選択");
  showName("merge-file", "merge-name", "未選択");
  $("import-run").addEventListener("click", importDocument);
  $("merge-run").addEventListener("click", mergeDocument);
  $("local-save").addEventListener("click", saveLocalBackup);
  $("download-export").addEventListener("click", () => saveJSON("/api/export", "Tolvane_Studio_full_backup.json"));
  $("download-original").addEventListener("click", () => saveJSON("/api/original", "Tolvane_original_unchanged.json"));
  $("download-diagnostics").addEventListener("click", () =>
    saveJSON("/api/diagnostics", "Tolvane_Studio_diagnostic_log.json"));
}

// ---------------------------------------------------------------------------
// Update view: feed setting, signed check, apply

async function loadUpdateStatus() {
  const u = (await api("/api/update/status")) || {};
  setText("update-version", "v" + (u.currentVersion || ""));
  // The operator may be typing a new address: the field keeps it.
  if (document.activeElement !== $("update-feed")) $("update-feed").value = u.feedURL || "";
  setText(
    "update-configured",
    u.configured
      ? "配布元は設定済みです。更新情報を確認できます。"
      : "配布URL未設定：自動更新は待機中です。正式な配布先が決まればここに登録してください。",
  );
  const last = u.lastResult;
  setText(
    "update-last",
    last && typeof last === "object"
      ? [last.state, last.version, last.message].filter((v) => v != null && v !== "").join("・")
      : "更新結果はまだありません。",
  );
  return u;
}

function setPendingRelease(release) {
  state.pendingRelease = release;
  $("update-apply").disabled = !release;
  $("update-release").hidden = !release;
  if (!release) return;
  setText("update-release-title", "更新可能：v" + (release.version || ""));
  setText("update-release-notes", release.notes || "更新内容は登録されていません。");
}

async function saveFeed() {
  const url = $("update-feed").value.trim();
  const question = url ? "配布元を次のURLに設定しますか？\n" + url : "配布元の設定を解除しますか？";
  if (!window.confirm(question)) return;
  try {
    await api("/api/update/config", "POST", { url });
    setPendingRelease(null);
    await loadUpdateStatus();
    toast("更新設定を保存しました。");
  } catch (err) {
    toast(err.message, true);
  }
}

async function checkUpdate() {
  setText("update-message", "署名付き更新情報を確認しています…");
  try {
    const r = (await api("/api/update/check", "POST")) || {};
    if (r.upToDate) {
      setPendingRelease(null);
      setText("update-message", "最新版です。安全な更新は不要です。");
      return;
    }
    setPendingRelease(r.release || {});
    setText("update-message", "署名・配布元・有効期限の検証に成功しました。");
  } catch (err) {
    setPendingRelease(null);
    setText("update-message", "更新確認は完了していません：" + err.message);
  }
}

async function applyUpdate() {
  const release = state.pendingRelease;
  if (!release) return;
  if (!window.confirm("v" + release.version + "に更新します。完全バックアップを保存・検証してから、アプリを閉じて更新します。よろしいですか？")) return;
  const btn = $("update-apply");
  btn.disabled = true;
  setText("update-message", "完全バックアップと署名付き更新ファイルを検証しています。");
  try {
    const r = (await api("/api/update/apply", "POST")) || {};
    if (r.updating) {
      setText("update-message", "更新を開始しました。アプリが閉じて再起動します。");
      toast("バックアップ検証済み。更新プログラムへ引き渡しました。");
    } else {
      btn.disabled = false;
    }
  } catch (err) {
    setText("update-message", "更新を適用できません：" + err.message);
    btn.disabled = false;
  }
}

function initUpdateView() {
  loaders.updateStatus = loadUpdateStatus;
  $("update-save").addEventListener("click", saveFeed);
  $("update-check").addEventListener("click", checkUpdate);
  $("update-apply").addEventListener("click", applyUpdate);
  // At page load a configured feed is checked at once.
  loadUpdateStatus()
    .then((u) => {
      if (u.configured) return checkUpdate();
      return undefined;
    })
    .catch((err) => toast(err.message, true));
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
  initLibraryViews();
  initCollectionView();
  initBackupView();
  initUpdateView();
  showView("overview");
  startPolling();
}

init();
