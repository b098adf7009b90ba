// One page's stored records as the reader shows them: the latest recheck and
// branch audit, then every record line by line, with the search's hits marked.
import { fmt, h, outcomeList } from "../shell/dom.js";
import { DISPLAYED_BRANCH, UNAUDITED } from "../shell/server-texts.js";
import { containsTerm, markedText } from "./marks.js";

function orMissing(v, missing) {
  return v === undefined || v === null || v === "" ? missing : String(v);
}

export function recheckSummary(a) {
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

export function branchAuditSummary(a) {
  return h(
    "div",
    "audit-box",
    h("p", "", "追加の分岐監査：" + orMissing(a.status, "不明")),
    h("p", "fine-print",
      "取得：" + outcomeList(a.capturedOutcomes, "未取得") + "・想定：" + outcomeList(a.expectedOutcomes, "未確認")),
  );
}

// A line is a hit as the server's search counts it: with a speaker term, an
// utterance whose speaker (and, with a phrase too, whose text) holds the
// terms; with a phrase alone, a line whose text holds it.
function isHit(u, search) {
  if (search.speaker) return !!u.speaker && containsTerm(u.speaker, search.speaker) && (!search.text || containsTerm(u.text, search.text));
  return !!search.text && containsTerm(u.text, search.text);
}

function speakerLabel(u, terms) {
  if (u.type === "choice") return ["選択肢候補（画面由来・未独立監査）"];
  const label = u.speaker ? markedText(u.speaker, terms) : ["話者未特定"];
  if (String(u.confidence || "").includes(UNAUDITED)) label.push("（未監査）");
  return label;
}

// The record's block and its hit lines.
export function recordBlock(rec, search) {
  const jp = Array.isArray(rec.jpLines) ? rec.jpLines : [];
  const utterances = Array.isArray(rec.utterances) && rec.utterances.length ? rec.utterances : null;
  const coverage = (rec.branchCoverage && rec.branchCoverage.status) || "未検証";
  const head = h("p", "record-head", "分岐：" + (rec.branch || DISPLAYED_BRANCH) + "・" + coverage + "・JP " + fmt(jp.length) + "行");
  const obs = rec.displayObservation;
  const observed = obs
    ? h("p", "fine-print", "表示観測：" + (obs.preferenceNotice === "unconfigured-warning-visible"
      ? "サイト設定未完了の警告が表示" : "設定警告は観測されず（設定値は不明）"))
    : null;
  const hits = [];
  const lines = (utterances || jp.map((text) => ({ text, type: "unattributed" }))).map((u) => {
    const hit = isHit(u, search);
    const line = h(
      "div",
      "line" + (u.type === "choice" ? " is-choice" : "") + (hit ? " is-hit" : ""),
      h("span", "line-speaker", ...speakerLabel(u, hit ? [search.speaker] : [])),
      h("span", "line-text", ...markedText(u.text || "", hit ? [search.text] : [])),
    );
    if (hit) hits.push(line);
    return line;
  });
  return { block: h("section", "record", head, observed, h("div", "line-list", ...lines)), hits };
}
