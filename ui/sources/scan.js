// Source scans: the scan form, automatic scans of the material lists, and
// the scan's progress from the poll.
import { api, toast } from "../shell/api.js";
import { confirmDialog } from "../shell/dialog.js";
import { $, fmt, listLength, paintList, setText } from "../shell/dom.js";
import { load } from "../shell/loaders.js";
import { refresh } from "../status/poll.js";
import { SCAN_KIND_LABELS } from "./kinds.js";

const AUTO_SCAN_INTERVALS = { support: 20, scenario: 30, materials: 30 };

// Support cards alone may be visited every 20 seconds; everything else
// waits at least 30.
export function syncScanInterval() {
  const support = $("scan-kind").value === "support";
  const select = $("scan-interval");
  const twenty = select.querySelector('option[value="20"]');
  twenty.disabled = !support;
  if (support) select.value = "20";
  else if (select.value === "20") select.value = "30";
  setText(
    "scan-interval-help",
    support
      ? "サポートカードだけを走査するときは20秒間隔を選べます。"
      : "人物ページ・イベントシナリオを含む走査は30秒以上の間隔で行います。",
  );
}

function scanBody(url, kind) {
  return {
    url,
    limit: Number($("scan-limit").value),
    interval: Number($("scan-interval").value),
    kind,
  };
}

export async function startScan() {
  const body = scanBody($("scan-url").value.trim(), $("scan-kind").value);
  const target = body.url || "未走査のページを順に";
  if (!await confirmDialog(
    "資料ページを走査します。\n対象：" + target + "\n種類：" + SCAN_KIND_LABELS[body.kind] + "\nページ数：" + body.limit +
      "\n間隔：" + body.interval + "秒",
    { title: "資料ページの走査", ok: "走査を開始する" },
  )) return;
  try {
    await api("/api/scan-source", "POST", body);
    toast("走査を開始しました");
    await refresh();
  } catch (err) {
    toast(err.message, true);
  }
}

export async function stopScan() {
  try {
    await api("/api/stop-source", "POST");
    toast("走査の停止を要求しました");
    await refresh();
  } catch (err) {
    toast(err.message, true);
  }
}

export async function autoScan(kind) {
  const interval = AUTO_SCAN_INTERVALS[kind];
  const limit = Number($("scan-limit").value);
  if (!await confirmDialog(
    SCAN_KIND_LABELS[kind] + "の一覧入口を登録し、未走査のページを" + limit + "件まで" + interval + "秒間隔で走査します。開始しますか？",
    { title: "資料ページの走査", ok: "走査を開始する" },
  )) return;
  try {
    await api("/api/seed-materials", "POST", { kind });
    $("scan-url").value = "";
    $("scan-kind").value = kind;
    syncScanInterval();
    $("scan-interval").value = String(interval);
    await api("/api/scan-source", "POST", { url: "", limit, interval, kind });
    toast("自動走査を開始しました");
    await refresh();
  } catch (err) {
    toast("自動走査: " + err.message, true);
  }
}

export async function recheckMaterials() {
  if (!await confirmDialog("以前走査したサポートカード・イベントシナリオの一覧を未走査に戻し、次の走査で再点検できるようにしますか？", { title: "再点検の準備", ok: "未走査に戻す" })) return;
  try {
    const r = await api("/api/recheck-materials", "POST");
    toast("再点検の準備完了：" + listLength(r && r.requeued) + "件");
    await load("sourceList");
  } catch (err) {
    toast(err.message, true);
  }
}

export function paintSourceRun(s) {
  const r = (s && s.sourceRun) || {};
  setText("scan-progress", fmt(r.done) + " / " + fmt(r.goal));
  setText("scan-status", r.status || "待機");
  paintList("scan-history", Array.isArray(r.history) ? r.history : [], "まだ走査していません");
  $("scan-error").hidden = !r.lastError;
  setText("scan-error", r.lastError || "");
}
