// The library's reader: one page's saved records, its latest recheck and
// branch audit, and the way from there to the collection view's tools.
import { api, toast } from "../shell/api.js";
import { $, fmt, h, outcomeList, query } from "../shell/dom.js";
import { showView } from "../shell/navigation.js";
import { DISPLAYED_BRANCH, UNAUDITED } from "../shell/server-texts.js";
import { state } from "../shell/state.js";

// Opens one page in the reader (from the library, or from the quality card).
export async function openRecord(url) {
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
  if (String(u.confidence || "").includes(UNAUDITED)) label += "（未監査）";
  return label;
}

function recordBlock(rec) {
  const jp = Array.isArray(rec.jpLines) ? rec.jpLines : [];
  const utterances = Array.isArray(rec.utterances) && rec.utterances.length ? rec.utterances : null;
  const coverage = (rec.branchCoverage && rec.branchCoverage.status) || "未検証";
  const head = h("p", "record-head", "分岐：" + (rec.branch || DISPLAYED_BRANCH) + "・" + coverage + "・JP " + fmt(jp.length) + "行");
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
  const field = $("branch-url");
  if (field) field.value = url;
  showView("collection", "panel-branch");
  toast("分岐監査の対象URLに設定しました（収集はまだ開始していません）");
}

function sendToComparison(url) {
  const field = $("compare-url");
  if (field) field.value = url;
  const branch = $("compare-branch");
  if (branch) branch.value = "initial";
  showView("collection", "panel-compare");
}
