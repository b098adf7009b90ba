// Evidence lines of the page open in the reader, filtered by branch, speaker
// and text.
import { api } from "../shell/api.js";
import { $, fmt, h, num, query, setText, shortDate } from "../shell/dom.js";
import { latestCall } from "../shell/latest.js";
import { load } from "../shell/loaders.js";
import { UNAUDITED } from "../shell/server-texts.js";
import { state } from "../shell/state.js";
import { markedText } from "./marks.js";

const EVIDENCE_PAGE = 80;
const nextLoad = latestCall();

// Evidence lines of the selected page; `more` pages on.
export async function searchEvidence(more) {
  const isLatest = nextLoad();
  const url = state.selectedLibraryURL;
  if (!url) {
    setText("ev-summary", "先にイベントを選択してください。");
    $("ev-lines").replaceChildren();
    return;
  }
  const offset = more ? state.evidence.offset + EVIDENCE_PAGE : 0;
  const text = $("ev-text").value.trim();
  const data = await api(query("/api/library/evidence-lines", {
    url,
    // An empty branch lists every branch.
    branch: $("ev-branch").value === "all" ? "" : $("ev-branch").value,
    speaker: $("ev-speaker").value.trim(),
    text,
    offset,
    limit: EVIDENCE_PAGE,
  }));
  if (!isLatest()) return;
  const items = Array.isArray(data && data.items) ? data.items : [];
  const total = num(data && data.total);
  state.evidence = { offset };
  setText("ev-summary", fmt(total) + "行中 " + (total ? fmt(offset + 1) + "–" + fmt(offset + items.length) : "0") + "行目。" + (data.note || ""));
  $("ev-more").disabled = offset + EVIDENCE_PAGE >= total;
  $("ev-lines").replaceChildren(...items.map((l) => evidenceLine(l, text)));
}

// Another page was opened: the lines of the previous one go (and any answer
// still on its way for it is dropped); an open workbench lists the new page.
export function clearEvidence() {
  nextLoad();
  state.evidence = { offset: 0 };
  $("ev-lines").replaceChildren();
  setText("ev-summary", "");
  $("ev-more").disabled = true;
  if ($("evidence").open && state.selectedLibraryURL) load("evidence", false);
}

function evidenceLine(l, text) {
  let speaker = l.speaker ? String(l.speaker) : "話者未特定";
  if (String(l.speakerConfidence || "").includes(UNAUDITED)) speaker += "（未監査）";
  const refs = Array.isArray(l.sourceRefs) && l.sourceRefs.length ? l.sourceRefs.join("、") : "登録なし";
  return h(
    "div",
    "evidence-line",
    h("p", "fine-print", [l.branch || "初期表示", speaker, l.recordOrigin || "", l.capturedAt ? shortDate(l.capturedAt) : "時刻記録なし"].join("・")),
    h("p", "line-text", ...markedText(l.text || "", [text])),
    h("p", "fine-print", "話者根拠: " + (l.speakerConfidence || "未確認") + "・出典参照: " + refs),
  );
}
