// Replacing the working archive (import, switching snapshots, restoring a
// backup) the same safe way: the question names what is replaced and offers
// a verified backup first; a refusal stays on screen until dismissed and
// says that the current archive was kept.
import { api, toast } from "../shell/api.js";
import { ask } from "../shell/dialog.js";
import { $, fmt, h } from "../shell/dom.js";
import { load } from "../shell/loaders.js";
import { refresh } from "../status/poll.js";

// The archive in use now, as the status and the snapshot list describe it.
async function currentArchive() {
  const [s, list] = await Promise.all([api("/api/stats"), api("/api/snapshots").catch(() => null)]);
  const name = (list && list.active) || "";
  const info = list && Array.isArray(list.snapshots) ? list.snapshots.find((x) => x.name === name) : null;
  return { stats: s || {}, name, sourceName: (info && info.sourceName) || (s && s.source) || "" };
}

function describe(current) {
  const s = current.stats;
  return (
    "現在のスナップショット：" + current.name + (current.sourceName ? "（元ファイル " + current.sourceName + "）" : "") +
    "\n登録URL " + fmt(s.queue) + "件・収集済み " + fmt(s.done) + "件・本文レコード " + fmt(s.records) + "件"
  );
}

// The archive kept after a refusal, in words.
export function keptText(current) {
  return current && current.name
    ? "現在のアーカイブ（" + current.name + "）はそのまま使われています。何も置き換えていません。"
    : "アーカイブは何も変わっていません。";
}

// Asks before `what` (a sentence naming the new archive) replaces the one
// in use. Resolves to the archive in use (for the messages after) when the
// operator went on, or null. A verified backup chosen first must succeed.
export async function confirmReplace(title, what, resultId) {
  let current;
  try {
    current = await currentArchive();
  } catch (err) {
    toast(err.message, true);
    return null;
  }
  if (!current.stats.active) {
    const answer = await ask({ title, message: what, choices: [{ value: "ok", label: "実行する", primary: true }] });
    return answer ? current : null;
  }
  const answer = await ask({
    title,
    message:
      what + "\n成功すると、作業中のアーカイブが置き換わります。\n" + describe(current) +
      "\n置き換わるスナップショットと追記記録は削除されず、スナップショット一覧からいつでも戻せます。" +
      "\n先に検証済みバックアップを保存することをおすすめします。",
    choices: [
      { value: "ok", label: "バックアップせずに実行" },
      { value: "backup", label: "バックアップを保存してから実行", primary: true },
    ],
  });
  if (!answer) return null;
  if (answer === "backup") {
    toast("検証済みバックアップを保存しています…");
    try {
      const r = (await api("/api/backup/local-save", "POST")) || {};
      toast("バックアップを保存・読戻し検証しました：" + (r.filename || ""));
      load("backupList");
    } catch (err) {
      showOutcome(resultId, ["バックアップを保存できなかったため、実行しませんでした：" + err.message, keptText(current)], true);
      return null;
    }
  }
  return current;
}

// Shows `lines` in the result area `id` until the operator dismisses them.
export function showOutcome(id, lines, isError) {
  const area = $(id);
  const dismiss = h("button", "secondary-button outcome-dismiss", "閉じる");
  dismiss.type = "button";
  dismiss.addEventListener("click", () => area.replaceChildren());
  area.classList.toggle("is-error", !!isError);
  area.setAttribute("role", isError ? "alert" : "status");
  area.replaceChildren(h("div", "outcome", ...lines.map((l) => h("p", "", l)), dismiss));
}

// After any replacement: the poll and both lists show the new state.
export async function afterReplace() {
  await refresh();
  load("snapshots");
  load("backupList");
}
