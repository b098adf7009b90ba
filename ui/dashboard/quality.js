// The dashboard's local quality check of the saved pages.
import { api } from "../shell/api.js";
import { $, fmt, h, num, query, setText } from "../shell/dom.js";
import { showView } from "../shell/navigation.js";
import { state } from "../shell/state.js";
import { openRecord } from "../library/reader.js";

export const QUALITY_PAGE = 20;

const GRADE_LABELS = { "missing-initial": "初期表示なし", attention: "要確認", "local-pass": "ローカル合格" };

export async function loadQuality(offset) {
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
