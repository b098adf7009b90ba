// The library's search over the registered pages, one page of results at a time.
import { api } from "../shell/api.js";
import { $, fmt, h, num, query, setText } from "../shell/dom.js";
import { load } from "../shell/loaders.js";
import { state } from "../shell/state.js";
import { openRecord } from "./reader.js";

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

// Runs the search from `offset`; with no offset the current one is kept.
export async function searchLibrary(offset) {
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

export function clearLibrary() {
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
