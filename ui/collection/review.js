// Review tools: the review plan, the difference profiles, and the
// comparison of a page's old and new text.
import { api } from "../shell/api.js";
import { $, button, fmt, h, query, setText } from "../shell/dom.js";
import { load } from "../shell/loaders.js";
import { DISPLAYED_BRANCH } from "../shell/server-texts.js";

const PLAN_LIMIT = 15;
const DIFF_LIMIT = 150;
const OUTCOME_COUNT = 12;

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

export function setComparison(url, branch) {
  $("compare-url").value = url;
  $("compare-branch").value = branch && branch !== DISPLAYED_BRANCH ? branch : "initial";
}

// The comparison's branch choices: the initial display and each result.
export function fillCompareBranches() {
  const branches = $("compare-branch");
  branches.append(Object.assign(h("option", "", "初期表示"), { value: "initial" }));
  for (let n = 1; n <= OUTCOME_COUNT; n++) branches.append(Object.assign(h("option", "", "結果" + n), { value: "結果" + n }));
}

export async function loadReviewPlan() {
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

export async function loadDifferenceProfiles() {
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

export async function loadCompareCandidates() {
  const data = (await api("/api/review/compare-candidates")) || {};
  const items = Array.isArray(data.items) ? data.items : [];
  $("compare-candidates").replaceChildren(...items.map((c) => {
    const opt = h("option", "", (c.title || c.url) + "｜" + (c.branch === "initial" ? "初期表示" : c.branch) + "｜" + (c.status || ""));
    opt.value = JSON.stringify([c.url, c.branch]);
    return opt;
  }));
}

export async function runComparison() {
  const url = $("compare-url").value.trim();
  const data = (await api(query("/api/review/compare", { url, branch: $("compare-branch").value }))) || {};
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
export function filterComparison() {
  const mode = $("compare-filter").value;
  for (const row of document.querySelectorAll("#compare-rows .compare-row:not(.compare-head)")) {
    const hide = (mode !== "all" && row.dataset.kind === "same") || (mode === "choices" && !row.dataset.choice);
    row.hidden = hide;
  }
}
