// Exit: the studio closes itself and its window on request.
import { api } from "./api.js";
import { confirmDialog } from "./dialog.js";
import { $, setText } from "./dom.js";
import { state } from "./state.js";

function showShutdownNotice(text, tone) {
  const el = $("shutdown-notice");
  el.textContent = text;
  el.dataset.tone = tone;
  el.hidden = false;
}

async function requestExit() {
  if (state.exiting) return;
  if (!await confirmDialog("Tolvaneを終了して専用ウィンドウを閉じますか？実行中の作業は安全に中断されます。", { title: "終了", ok: "終了する" })) return;
  state.exiting = true;
  clearInterval(state.pollTimer);
  $("exit-button").disabled = true;
  $("live-chip").dataset.state = "closing";
  setText("top-stage", "終了処理中");
  showShutdownNotice("終了指示を送信しています…", "pending");
  try {
    await api("/api/exit", "POST");
    showShutdownNotice(
      "終了指示を受け付けました。保存処理の完了後、Tolvane本体と専用ウィンドウを自動で閉じます。通常のブラウザータブで開いている場合、そのタブだけは手動で閉じてください。",
      "ok",
    );
  } catch (_) {
    showShutdownNotice(
      "終了の通信が切断されました。アプリが終了済みの可能性があります。画面を閉じ、必要なら再起動して保存済み件数を確認してください。",
      "error",
    );
  }
}

export function initExit() {
  $("exit-button").addEventListener("click", requestExit);
}
