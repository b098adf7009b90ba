// The library's search over the registered pages, one page of results at a time.
import { api } from "../shell/api.js";
import { $, fmt, h, num, query, setText } from "../shell/dom.js";
import { latestCall } from "../shell/latest.js";
import { load } from "../shell/loaders.js";
import { state } from "../shell/state.js";
import { markedText } from "./marks.js";
import { closeRecord, openRecord } from "./reader.js";

export const LIBRARY_PAGE = 80;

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

export async function loadCharacterNames() {
  const data = await api("/api/characters");
  const names = Array.isArray(data && data.names) ? data.names : [];
  $("lib-character-names").replaceChildren(...names.map((n) => {
    const opt = h("option");
    opt.value = String(n);
    return opt;
  }));
}

const nextSearch = latestCall();

// Runs the search from `offset`; with no offset the current one is kept.
export async function searchLibrary(offset) {
  const isLatest = nextSearch();
  if (offset !== undefined) state.library.offset = Math.max(0, offset);
  const asked = libraryQuery();
  state.library.query = asked;
  const at = state.library.offset;
  const data = await api(query("/api/library/index", { ...asked, offset: at, limit: LIBRARY_PAGE }));
  if (!isLatest()) return;
  paintLibrary(data || {}, at, { text: asked.text, speaker: asked.speaker });
}

// `search` is the phrase and speaker the rows were found by: their hits are
// marked in the previews and in the reader.
function paintLibrary(data, offset, search) {
  const total = num(data.total);
  const items = Array.isArray(data.items) ? data.items : [];
  state.library.total = total;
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
  } else {
    list.replaceChildren(...items.map((item) => libraryItem(item, search)));
  }
  // A new page is read from its first row, not from where the last one ended.
  const card = list.closest(".card");
  if (card.getBoundingClientRect().top < 0) card.scrollIntoView({ block: "start" });
}

function libraryItem(item, search) {
  const btn = h(
    "button",
    "result-item" + (item.url === state.selectedLibraryURL ? " is-selected" : ""),
    h("span", "result-line", h("span", item.saved ? "tag tag-saved" : "tag", item.saved ? "● 保存済" : "○ 未収集"),
      h("strong", "", item.title || item.url)),
    h("span", "result-meta", (item.name || item.url) + "・" + (item.saved ? item.auditLabel || "" : "本文未収集")),
    item.preview ? h("span", "result-preview", "本文：", ...markedText(item.preview, [search.text, search.speaker])) : null,
  );
  btn.type = "button";
  btn.dataset.url = item.url;
  btn.addEventListener("click", () => openRecord(item.url, search));
  return btn;
}

export function clearLibrary() {
  for (const id of ["lib-event", "lib-character", "lib-text", "lib-speaker"]) $(id).value = "";
  $("lib-kind").value = "all";
  $("lib-audit").value = "all";
  $("lib-sort").value = "pending";
  $("lib-pending").checked = false;
  closeRecord();
  return load("librarySearch", 0);
}
