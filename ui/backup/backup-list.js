// The verified backups: the list of verified-backups/, the fixity re-check
// of one or all of them, and the restore through the safe import.
import { api, toast } from "../shell/api.js";
import { $, fmt, h, shortDate } from "../shell/dom.js";
import { registerLoader } from "../shell/loaders.js";
import { state } from "../shell/state.js";
import { updateControls } from "../status/controls.js";
import { afterReplace, confirmReplace, keptText, showOutcome } from "./safe-replace.js";
import { sizeText } from "./snapshots.js";

// The server's message names the state; the mark makes it findable at a glance.
const FIXITY_MARKS = { verified: "✓", damaged: "✗", missing: "✗", unrecorded: "!" };

// The latest fixity result of each backup, by name, with when it was found.
const fixity = new Map();

function fact(label, value, className = "") {
  return h("div", "", h("dt", "", label), h("dd", className, value));
}

function fixityLine(name) {
  const r = fixity.get(name);
  if (!r) return h("p", "fixity muted", "再検査はまだしていません");
  const line = h("p", "fixity", (FIXITY_MARKS[r.state] || "?") + " " + r.message + "（" + r.checkedAt + "）");
  line.dataset.state = r.state;
  return line;
}

function backupItem(b) {
  const check = h("button", "secondary-button", "再検査");
  check.type = "button";
  check.dataset.check = b.name;
  check.addEventListener("click", () => checkFixity(b.name));
  const restore = h("button", "secondary-button", "このバックアップから復元");
  restore.type = "button";
  restore.dataset.rule = "import";
  restore.dataset.restore = b.name;
  restore.addEventListener("click", () => restoreBackup(b));
  const item = h(
    "li",
    "list-card",
    h("div", "list-head", h("strong", "mono", b.name)),
    h(
      "dl",
      "facts",
      fact("保存日時", shortDate(b.savedAt)),
      fact("大きさ", sizeText(b.bytes)),
      fact("SHA-256（保存時）", b.recorded ? b.recordedSha256 : "記録なし", "mono"),
      fact("本文レコード", b.recorded ? fmt(b.records) + "件（登録URL " + fmt(b.queue) + "件）" : "記録なし"),
    ),
    fixityLine(b.name),
    h("div", "actions", check, restore),
  );
  item.dataset.name = b.name;
  return item;
}

let listed = [];

function paintList() {
  $("backup-list").replaceChildren(
    ...(listed.length ? listed.map(backupItem) : [h("li", "muted", "検証済みバックアップはまだありません。")]),
  );
  if (state.lastStats) updateControls(state.lastStats);
}

export async function loadBackupList() {
  const data = (await api("/api/backups")) || {};
  listed = Array.isArray(data.backups) ? data.backups : [];
  $("backup-list-folder").textContent = data.folder || "—";
  paintList();
}

// Checks one backup, or all of them when `name` is empty.
async function checkFixity(name) {
  const all = $("backup-check-all");
  all.disabled = true;
  setSummary(name ? "「" + name + "」を読み戻して検査しています…" : "すべてのバックアップを読み戻して検査しています…");
  try {
    const r = (await api("/api/backups/fixity", "POST", name ? { name } : {})) || {};
    const at = shortDate(new Date().toISOString());
    for (const x of r.results || []) fixity.set(x.name, { ...x, checkedAt: at + "に確認" });
    const unsound = Number(r.unsound) || 0;
    setSummary(
      fmt(r.checked) + "件を再検査：" + (unsound ? "問題あり " + fmt(unsound) + "件。破損したファイルは復元に使わないでください。" : "問題はありません。"),
      unsound > 0,
    );
    paintList();
  } catch (err) {
    setSummary("再検査できませんでした：" + err.message, true);
  } finally {
    all.disabled = false;
  }
}

function setSummary(text, isError) {
  const el = $("backup-check-summary");
  el.textContent = text;
  el.classList.toggle("is-error", !!isError);
}

async function restoreBackup(b) {
  const what = "検証済みバックアップ「" + b.name + "」を新しいスナップショットとして取り込みます（復元）。" +
    (b.recorded ? "\n復元するもの：本文レコード " + fmt(b.records) + "件・登録URL " + fmt(b.queue) + "件" : "");
  const current = await confirmReplace("バックアップからの復元", what, "backup-restore-result");
  if (!current) return;
  toast("バックアップを検証・取り込みしています…");
  try {
    const r = (await api("/api/backups/restore", "POST", { name: b.name })) || {};
    showOutcome("backup-restore-result", [
      "復元しました：" + b.name + " → " + r.snapshot,
      "登録URL " + fmt(r.queue) + "件・本文レコード " + fmt(r.records) + "件",
    ]);
    toast("バックアップから復元しました");
  } catch (err) {
    showOutcome("backup-restore-result", ["復元できませんでした：" + err.message, keptText(current)], true);
  } finally {
    await afterReplace();
  }
}

export function initBackupList() {
  registerLoader("backupList", loadBackupList, "backups");
  $("backup-list-reload").addEventListener("click", () => loadBackupList().catch((err) => toast(err.message, true)));
  $("backup-check-all").addEventListener("click", () => checkFixity(""));
}
