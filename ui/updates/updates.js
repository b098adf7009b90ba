// The update view: the feed setting, the signed check, applying an update.
import { api, toast } from "../shell/api.js";
import { confirmDialog } from "../shell/dialog.js";
import { $, setText } from "../shell/dom.js";
import { registerLoader } from "../shell/loaders.js";

// The steps the updater records in update-result.json.
const RESULT_STATES = {
  waiting: "更新待ち",
  installing: "入れ替え中",
  starting: "起動確認中",
  started: "起動済み",
  updated: "更新完了",
  rolledBack: "元に戻しました",
  failed: "失敗",
};

async function loadUpdateStatus() {
  const u = (await api("/api/update/status")) || {};
  setText("update-version", "v" + (u.currentVersion || ""));
  // The operator may be typing a new address: the field keeps it.
  if (document.activeElement !== $("update-feed")) $("update-feed").value = u.feedURL || "";
  setText(
    "update-configured",
    u.configured
      ? "配布元は設定済みです。更新情報を確認できます。"
      : "配布URL未設定：自動更新は待機中です。正式な配布先が決まればここに登録してください。",
  );
  const last = u.lastResult;
  setText(
    "update-last",
    last && typeof last === "object"
      ? [RESULT_STATES[last.state] || last.state, last.version, last.message].filter((v) => v != null && v !== "").join("・")
      : "更新結果はまだありません。",
  );
  return u;
}

// The release the latest check offered, until applied or replaced.
let pendingRelease = null;

function setPendingRelease(release) {
  pendingRelease = release;
  $("update-apply").disabled = !release;
  $("update-release").hidden = !release;
  if (!release) return;
  setText("update-release-title", "更新可能：v" + (release.version || ""));
  setText("update-release-notes", release.notes || "更新内容は登録されていません。");
}

async function saveFeed() {
  const url = $("update-feed").value.trim();
  const question = url ? "配布元を次のURLに設定しますか？\n" + url : "配布元の設定を解除しますか？";
  if (!await confirmDialog(question, { title: "配布元の設定", ok: "保存する" })) return;
  try {
    await api("/api/update/config", "POST", { url });
    setPendingRelease(null);
    await loadUpdateStatus();
    toast("更新設定を保存しました。");
  } catch (err) {
    toast(err.message, true);
  }
}

async function checkUpdate() {
  setText("update-message", "署名付き更新情報を確認しています…");
  try {
    const r = (await api("/api/update/check", "POST")) || {};
    if (r.upToDate) {
      setPendingRelease(null);
      setText("update-message", "最新版です。安全な更新は不要です。");
      return;
    }
    setPendingRelease(r.release || {});
    setText("update-message", "署名・配布元・有効期限の検証に成功しました。");
  } catch (err) {
    setPendingRelease(null);
    setText("update-message", "更新確認は完了していません：" + err.message);
  }
}

async function applyUpdate() {
  const release = pendingRelease;
  if (!release) return;
  if (!await confirmDialog("v" + release.version + "に更新します。完全バックアップを保存・検証してから、アプリを閉じて更新します。よろしいですか？", { title: "更新の適用", ok: "更新する" })) return;
  const btn = $("update-apply");
  btn.disabled = true;
  setText("update-message", "完全バックアップと署名付き更新ファイルを検証しています。");
  try {
    // The server installs exactly the release confirmed here, or refuses.
    const confirmed = { version: release.version, packageSHA256: release.packageSHA256 };
    const r = (await api("/api/update/apply", "POST", confirmed)) || {};
    if (r.updating) {
      setText("update-message", "更新を開始しました。アプリが閉じて再起動します。");
      toast("バックアップ検証済み。更新プログラムへ引き渡しました。");
    } else {
      btn.disabled = false;
    }
  } catch (err) {
    setText("update-message", "更新を適用できません：" + err.message);
    btn.disabled = false;
  }
}

export function initUpdates() {
  registerLoader("updateStatus", loadUpdateStatus, "updates");
  $("update-save").addEventListener("click", saveFeed);
  $("update-check").addEventListener("click", checkUpdate);
  $("update-apply").addEventListener("click", applyUpdate);
  // At page load a configured feed is checked at once.
  loadUpdateStatus()
    .then((u) => {
      if (u.configured) return checkUpdate();
      return undefined;
    })
    .catch((err) => toast(err.message, true));
}
