// The list of registered source pages; choosing one fills the scan form.
import { api, toast } from "../shell/api.js";
import { $, fmt, h, query, setText } from "../shell/dom.js";
import { SCAN_KIND_LABELS, SOURCE_GROUPS } from "./kinds.js";
import { syncScanInterval } from "./scan.js";

// The source page chosen in the list, kept selected across reloads.
let selectedSourceURL = "";

// Each load is numbered: an answer that arrives after a later load began is
// stale (it may predate a registration) and is dropped.
let latestLoad = 0;

export async function loadSourceList() {
  const load = ++latestLoad;
  const data = await api(query("/api/source-pages", { q: $("src-filter").value.trim(), kind: $("src-kind-filter").value }));
  if (load !== latestLoad) return;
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
    "result-item" + (p.url === selectedSourceURL ? " is-selected" : ""),
    h("span", "result-line", h("strong", "", p.title || p.url), h("span", p.scanned ? "tag tag-saved" : "tag", p.scanned ? "● 走査済" : "○ 未走査")),
    h("span", "result-meta", (SCAN_KIND_LABELS[p.type] || p.type) + "・" + p.url),
  );
  btn.type = "button";
  btn.dataset.url = p.url;
  btn.addEventListener("click", () => selectSource(p));
  return btn;
}

function selectSource(p) {
  selectedSourceURL = p.url;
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
