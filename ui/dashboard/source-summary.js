// The dashboard's source summary: registered and scanned pages by kind, and
// the latest scan.
import { api } from "../shell/api.js";
import { fmt, num, query, setText } from "../shell/dom.js";
import { SCAN_KIND_LABELS, SOURCE_GROUPS } from "../sources/kinds.js";

export async function loadSourceSummary(s) {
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

export function paintScanLine(r) {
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
