// The snapshots list: what every import left in the data folder, with the
// logs beside each, and the switch back to one of them.
import { api, toast } from "../shell/api.js";
import { $, fmt, h, shortDate } from "../shell/dom.js";
import { registerLoader } from "../shell/loaders.js";
import { state } from "../shell/state.js";
import { updateControls } from "../status/controls.js";
import { afterReplace, confirmReplace, keptText, showOutcome } from "./safe-replace.js";

// "12.3 MiB（12,897,484バイト）" or "812バイト".
export function sizeText(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024 * 1024) return fmt(n) + "バイト";
  return (n / 1024 / 1024).toFixed(1) + " MiB（" + fmt(n) + "バイト）";
}

function fact(label, value, className = "") {
  return h("div", "", h("dt", "", label), h("dd", className, value));
}

function countsText(x) {
  return "登録URL " + fmt(x.queue) + "件・収集済み " + fmt(x.completed) + "件・本文レコード " + fmt(x.records) + "件";
}

function snapshotItem(x) {
  const head = h("div", "list-head", h("strong", "mono", x.name));
  if (x.active) head.append(h("span", "tag tag-active", "使用中"));
  if (!x.present) head.append(h("span", "tag tag-damaged", "ファイルなし"));
  const facts = h(
    "dl",
    "facts",
    fact("取込日時", shortDate(x.importedAt)),
    fact("元ファイル", x.recorded ? x.sourceName || "—" : "記録なし"),
    fact("取込時の件数", x.recorded ? countsText(x) : "記録なし"),
    fact("大きさ", x.present ? sizeText(x.bytes) : "—"),
    fact("SHA-256", x.recorded ? x.sha256 : "記録なし（名前の先頭12桁 " + (x.sha256Prefix || "—") + "）", "mono"),
    fact("追記記録", x.logFiles ? fmt(x.logFiles) + "ファイル・" + sizeText(x.logBytes) + "（一緒に切り替わります）" : "なし"),
  );
  const item = h("li", "list-card" + (x.active ? " is-active" : ""), head, facts);
  item.dataset.name = x.name;
  if (!x.active) {
    const b = h("button", "secondary-button", "このスナップショットに切り替える");
    b.type = "button";
    b.dataset.rule = "import";
    b.dataset.switch = x.name;
    b.addEventListener("click", () => switchTo(x));
    item.append(h("div", "actions", b));
  }
  return item;
}

export async function loadSnapshots() {
  const data = (await api("/api/snapshots")) || {};
  const list = Array.isArray(data.snapshots) ? data.snapshots : [];
  $("snapshot-list").replaceChildren(
    ...(list.length ? list.map(snapshotItem) : [h("li", "muted", "まだ取り込んだスナップショットはありません。")]),
  );
  if (state.lastStats) updateControls(state.lastStats);
}

async function switchTo(x) {
  const what = "スナップショット「" + x.name + "」に切り替えます。" +
    (x.recorded ? "\n切り替え先：" + (x.sourceName || "—") + "・" + countsText(x) : "");
  const current = await confirmReplace("スナップショットの切り替え", what, "snapshot-result");
  if (!current) return;
  try {
    const r = (await api("/api/snapshots/switch", "POST", { name: x.name })) || {};
    showOutcome("snapshot-result", ["切り替えました：" + r.snapshot, "登録URL " + fmt(r.queue) + "件・本文レコード " + fmt(r.records) + "件"]);
    toast("スナップショットを切り替えました");
  } catch (err) {
    showOutcome("snapshot-result", ["切り替えられませんでした：" + err.message, keptText(current)], true);
  } finally {
    await afterReplace();
  }
}

export function initSnapshots() {
  registerLoader("snapshots", loadSnapshots, "backups");
  $("snapshot-reload").addEventListener("click", () => loadSnapshots().catch((err) => toast(err.message, true)));
}
