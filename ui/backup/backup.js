// The backup view: import, downloads, the verified local backup and the
// list of backups, the snapshots, merge.
import { api, saveJSON, toast } from "../shell/api.js";
import { confirmDialog } from "../shell/dialog.js";
import { $, fmt, h, setText } from "../shell/dom.js";
import { load } from "../shell/loaders.js";
import { onStats, refresh } from "../status/poll.js";
import { initBackupList } from "./backup-list.js";
import { afterReplace, confirmReplace, keptText, showOutcome } from "./safe-replace.js";
import { initSnapshots } from "./snapshots.js";

function chosenFile(id) {
  const input = $(id);
  return input.files && input.files.length ? input.files[0] : null;
}

// "<base>_2024-05-01_190000.json" in local time: downloads of different
// moments never take each other's names.
export function stamped(base, at = new Date()) {
  const two = (n) => String(n).padStart(2, "0");
  return base + "_" + at.getFullYear() + "-" + two(at.getMonth() + 1) + "-" + two(at.getDate()) + "_" +
    two(at.getHours()) + two(at.getMinutes()) + two(at.getSeconds()) + ".json";
}

function uploadForm(file) {
  const form = new FormData();
  form.append("file", file, file.name);
  return form;
}

async function importDocument() {
  const file = chosenFile("import-file");
  if (!file) return toast("JSONファイルを選んでください", true);
  const current = await confirmReplace(
    "原典JSONの取込",
    "「" + file.name + "」を検証して新しいスナップショットとして取り込みます。",
    "import-result",
  );
  if (!current) return;
  const btn = $("import-run");
  btn.disabled = true;
  toast("JSONを検証・保存しています…");
  try {
    const r = (await api("/api/import", "POST", uploadForm(file))) || {};
    toast("取込完了：登録URL " + fmt(r.queue) + "件・本文レコード " + fmt(r.records) + "件");
    showOutcome("import-result", [
      "取込完了：「" + file.name + "」を " + r.snapshot + " として保存し、作業中のアーカイブにしました。",
      "登録URL " + fmt(r.queue) + "件・収集済み " + fmt(r.completed) + "件・本文レコード " + fmt(r.records) + "件",
    ]);
  } catch (err) {
    showOutcome("import-result", ["「" + file.name + "」を取り込めませんでした：" + err.message, keptText(current)], true);
  } finally {
    btn.disabled = false;
    await afterReplace();
  }
}

function resultLines(id, lines, isError) {
  const area = $(id);
  area.classList.toggle("is-error", !!isError);
  area.replaceChildren(...lines.map((l) => h("p", "", l)));
}

async function saveLocalBackup() {
  const btn = $("local-save");
  btn.disabled = true;
  resultLines("local-result", ["保存と独立読戻し検証を実行中…"]);
  try {
    const r = (await api("/api/backup/local-save", "POST")) || {};
    resultLines("local-result", [
      "保存成功・読戻し検証成功",
      "保存先：" + (r.path || ""),
      "サイズ：" + fmt(r.bytes) + "バイト",
      "SHA-256：" + (r.sha256 || ""),
      "登録URL " + fmt(r.queue) + "件・本文レコード " + fmt(r.records) + "件・資料ページ " + fmt(r.sourcePages) +
        "件・走査記録 " + fmt(r.sourceScans) + "件",
    ]);
    toast("アプリ内への完全バックアップ保存・読戻し検証に成功しました。");
    load("backupList");
  } catch (err) {
    resultLines("local-result", ["保存または検証に失敗：" + err.message], true);
  } finally {
    btn.disabled = false;
  }
}

async function mergeDocument() {
  const file = chosenFile("merge-file");
  if (!file) return toast("統合元の原典JSONを選択してください", true);
  if (!await confirmDialog("「" + file.name + "」を現在の原典に統合しますか？既存の本文は変更されず、統合前の状態は別ファイルに保存されます。", { title: "差分の統合", ok: "統合する" })) return;
  const btn = $("merge-run");
  btn.disabled = true;
  try {
    const r = (await api("/api/merge", "POST", uploadForm(file))) || {};
    const conflicts = Array.isArray(r.conflicts) ? r.conflicts : [];
    resultLines("merge-result", [
      "新規URL " + fmt(r.newUrls) + "件・新規人物 " + fmt(r.newCharacters) + "件・新規資料ページ " + fmt(r.newSourcePages) +
        "件・新規本文 " + fmt(r.newRecords) + "件・衝突 " + fmt(r.collisionCount) + "件",
      ...conflicts,
    ]);
    toast("差分統合しました。結果と件数を確認してください");
  } catch (err) {
    resultLines("merge-result", ["統合失敗：" + err.message], true);
  } finally {
    btn.disabled = false;
    await refresh();
  }
}

function paintBackupFacts(s) {
  setText("backup-sha", s.sha256 ? s.sha256 : "—");
  setText("backup-folder", s.dataDirectory ? s.dataDirectory : "—");
}

export function initBackup() {
  onStats(paintBackupFacts);
  const showName = (input, label, none) =>
    $(input).addEventListener("change", () => setText(label, chosenFile(input) ? chosenFile(input).name : none));
  showName("import-file", "import-name", "ファイル未選択");
  showName("merge-file", "merge-name", "未選択");
  $("import-run").addEventListener("click", importDocument);
  $("merge-run").addEventListener("click", mergeDocument);
  $("local-save").addEventListener("click", saveLocalBackup);
  $("download-export").addEventListener("click", () => saveJSON("/api/export", stamped("Tolvane_Studio_full_backup")));
  $("download-original").addEventListener("click", () => saveJSON("/api/original", stamped("Tolvane_original_unchanged")));
  $("download-diagnostics").addEventListener("click", () =>
    saveJSON("/api/diagnostics", stamped("Tolvane_Studio_diagnostic_log")));
  initSnapshots();
  initBackupList();
}
