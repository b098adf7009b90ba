// The client of the studio that served the page: every call carries the
// operation token the server wrote into the page. Also the toast that shows
// what a call did, and downloads of the JSON the server sends.
import { $, h } from "./dom.js";

const TOKEN = document.body.dataset.token || "";
const TOAST_MS = 5500;
const BLOB_RELEASE_MS = 120000;

// Said when the studio does not answer at all: the browser's own words
// ("Failed to fetch") tell the operator nothing.
export const UNREACHABLE = "スタジオから応答がありません。終了したか、通信が切れています（次の確認で自動的に再接続します）。";

async function reach(path, init) {
  try {
    return await fetch(path, init);
  } catch (_) {
    throw new Error(UNREACHABLE);
  }
}

export async function api(path, method = "GET", body = undefined) {
  const headers = { "X-Tov-Token": TOKEN };
  const init = { method, headers, cache: "no-store" };
  if (body !== undefined) {
    if (body instanceof FormData) {
      init.body = body;
    } else {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
  }
  const res = await reach(path, init);
  let data = null;
  try {
    data = await res.json();
  } catch (_) {
    data = null;
  }
  if (!res.ok) {
    throw new Error(data && typeof data.error === "string" && data.error ? data.error : "操作に失敗しました");
  }
  return data;
}

let toastTimer = 0;
export function toast(message, isError) {
  const el = $("toast");
  el.textContent = String(message);
  el.classList.toggle("is-error", !!isError);
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    el.hidden = true;
  }, TOAST_MS);
}

export async function saveJSON(path, filename) {
  try {
    const res = await reach(path, { headers: { "X-Tov-Token": TOKEN }, cache: "no-store" });
    if (!res.ok) {
      let message = "ダウンロード失敗";
      try {
        const data = await res.json();
        if (data && typeof data.error === "string" && data.error) message = data.error;
      } catch (_) {
        // keep the generic text
      }
      toast(message, true);
      return false;
    }
    const blob = await res.blob();
    const url = URL.createObjectURL(blob);
    const link = h("a");
    link.href = url;
    link.download = filename;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), BLOB_RELEASE_MS);
    toast(
      "ダウンロードを要求しました。ブラウザーのダウンロード一覧で保存の完了を確認してください。" +
        "保存名：" + filename + "（保存先はブラウザーの既定のダウンロード先、通常は「ダウンロード」フォルダーです）",
    );
    return true;
  } catch (err) {
    toast(err.message || "ダウンロード失敗", true);
    return false;
  }
}
