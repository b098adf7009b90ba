// Registration of characters, source pages and the material list entry points.
import { api, toast } from "../shell/api.js";
import { confirmDialog } from "../shell/dialog.js";
import { $, listLength } from "../shell/dom.js";
import { load } from "../shell/loaders.js";
import { refresh } from "../status/poll.js";

async function afterRegistration() {
  await Promise.all([refresh(), load("sourceList"), load("characterNames")]);
}

export async function registerPerson() {
  const name = $("person-name").value.trim();
  const url = $("person-url").value.trim();
  if (!name || !url) return toast("名前と人物ページURLを指定してください", true);
  if (!await confirmDialog("「" + name + "」を仮のキーで登録します。このキーはどのデータベースとも照合されていません。登録しますか？", { title: "人物の仮登録", ok: "登録する" })) return;
  try {
    const r = await api("/api/register-character", "POST", { name, url });
    toast(r && r.created ? "人物を仮登録しました" : "この人物はすでに登録済みです");
    await afterRegistration();
  } catch (err) {
    toast(err.message, true);
  }
}

export async function registerSource() {
  const url = $("source-url").value.trim();
  const title = $("source-title").value.trim();
  if (!url || !title) return toast("資料タイトルとURLを指定してください", true);
  try {
    const r = await api("/api/register-source", "POST", { url, title, kind: $("source-kind").value });
    toast(r && r.created ? "資料ページを登録しました" : "この資料ページは登録済みです");
    await afterRegistration();
  } catch (err) {
    toast(err.message, true);
  }
}

export async function seedMaterials() {
  try {
    const r = await api("/api/seed-materials", "POST", {});
    toast("一覧入口を登録しました：新規 " + listLength(r && r.new) + "件・登録済み " + listLength(r && r.existing) + "件");
    await afterRegistration();
  } catch (err) {
    toast(err.message, true);
  }
}
