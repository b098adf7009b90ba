// The library's reader: one page's saved records with the search's hits, and
// the way from there to the collection view's tools.
import { api, toast } from "../shell/api.js";
import { $, button, h, query } from "../shell/dom.js";
import { latestCall } from "../shell/latest.js";
import { showView } from "../shell/navigation.js";
import { state } from "../shell/state.js";
import { clearEvidence } from "./evidence.js";
import { hitBar, hitLabel } from "./hits.js";
import { pageEntry } from "./page-entry.js";
import { branchAuditSummary, recheckSummary, recordBlock } from "./record-view.js";

const nextOpen = latestCall();

// Opens one page in the reader (from the library, or from the quality card).
// `search` holds the phrase and speaker of the search that listed it, whose
// hits are marked.
export async function openRecord(url, search = {}) {
  const isLatest = nextOpen();
  state.selectedLibraryURL = url;
  clearEvidence();
  for (const el of document.querySelectorAll("#lib-results .result-item")) {
    el.classList.toggle("is-selected", el.dataset.url === url);
  }
  try {
    const [data, entry] = await Promise.all([
      api(query("/api/record", { url })),
      pageEntry(url).catch(() => null),
    ]);
    if (isLatest()) paintRecord(url, data || {}, entry || {}, search);
  } catch (err) {
    if (isLatest()) $("reader").replaceChildren(h("p", "error-line", err.message));
  }
}

// Empties the reader; an answer still on its way is dropped.
export function closeRecord() {
  nextOpen();
  state.selectedLibraryURL = "";
  clearEvidence();
  $("reader").replaceChildren(h("p", "muted", "検索結果からイベントを選ぶと、保存済みの本文を表示します。"));
}

function paintRecord(url, data, entry, search) {
  const records = Array.isArray(data.records) ? data.records : [];
  const title = records.map((r) => r && (r.event || r.pageTitle)).find(Boolean) || entry.title || url;
  const parts = [h("h3", "reader-title", title), h("p", "mono reader-url", url)];
  if (entry.name) parts.push(h("p", "fine-print reader-owner", "人物ページへの掲載：" + entry.name + "（発話の証明ではありません）"));
  const rechecks = Array.isArray(data.textRechecks) ? data.textRechecks : [];
  if (rechecks.length) parts.push(recheckSummary(rechecks[rechecks.length - 1]));
  const audits = Array.isArray(data.branchAudits) ? data.branchAudits : [];
  if (audits.length) parts.push(branchAuditSummary(audits[audits.length - 1]));
  parts.push(h(
    "div",
    "actions",
    button("このURLを分岐監査に送る →", () => sendToBranchAudit(url)),
    button("このURLを旧・新本文で比較", () => sendToComparison(url)),
  ));
  if (records.length === 0) {
    parts.push(h("p", "muted", "このイベントの本文は未収集です。"));
  } else {
    const blocks = records.map((rec) => recordBlock(rec || {}, search));
    const bar = hitBar(blocks.flatMap((b) => b.hits), hitLabel(search));
    if (bar) parts.push(bar);
    parts.push(...blocks.map((b) => b.block));
  }
  $("reader").replaceChildren(...parts);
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
