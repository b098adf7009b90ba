// Replacing the working archive safely, in real Chromium against the
// studio's routes: the in-app question, the import that names what it
// replaces and offers a backup first, errors that stay, the snapshots list
// and its switch, the backups list with its fixity re-check and restore.
import assert from "node:assert/strict";
import { readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import {
  TestServer,
  answerDialog,
  archiveDoc,
  importDoc,
  launchBrowser,
  nextPoll,
  openStudioPage,
  tempFolder,
} from "./helpers.mjs";

const text = (page, selector) => page.locator(selector).textContent();
const jsonFile = (name, doc) => ({ name, mimeType: "application/json", buffer: Buffer.from(doc) });

async function openBackups(t) {
  const folder = tempFolder(t, "tov-ui-");
  const studio = await TestServer.start(t, folder);
  const browser = await launchBrowser(t);
  const opened = await openStudioPage(t, browser, studio.url);
  const posts = [];
  opened.page.on("request", (r) => {
    if (r.method() === "POST") posts.push(new URL(r.url()).pathname);
  });
  return { folder, studio, posts, ...opened };
}

async function showBackups(page) {
  await page.click('.nav-item[data-target="backups"]');
  await page.locator("#snapshot-list li").first().waitFor();
}

test("the question dialog: Japanese buttons, Enter, Escape, focus kept inside and given back", async (t) => {
  const { page, open, dialogs, posts } = await openBackups(t);
  await open();
  await page.focus("#exit-button");
  await page.keyboard.press("Enter");
  const dialog = page.locator("#ask-dialog");
  await dialog.waitFor();
  assert.deepEqual(await dialog.locator("button").allTextContents(), ["キャンセル", "終了する"]);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "終了する");
  // Tab and Shift+Tab stay among the dialog's buttons; the page behind is inert.
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.id), "ask-cancel");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.id), "ask-cancel");
  assert.equal(await page.evaluate(() => document.querySelector(".app").inert), true);
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => document.activeElement.id), "exit-button");
  assert.equal(await page.evaluate(() => document.querySelector(".app").inert), false);
  assert.deepEqual(posts, []);
  // Enter answers with the offered choice.
  await page.keyboard.press("Enter");
  await dialog.waitFor();
  await page.keyboard.press("Enter");
  await page.locator("#shutdown-notice").waitFor();
  assert.deepEqual(posts, ["/api/exit"]);
  assert.deepEqual(dialogs, [], "no dialog of the browser's own");
});

test("import names what it replaces, offers a backup first and keeps its errors on screen", async (t) => {
  const { studio, page, open, dialogs, posts } = await openBackups(t);
  const first = await importDoc(studio, archiveDoc(3, 1), "first.json");
  await open();
  await showBackups(page);

  // A document with a string that never closes: Japanese, with its place,
  // saying that the archive in use was kept; it stays until dismissed.
  await page.setInputFiles("#import-file", jsonFile("broken.json", '{"queue": [\n  {"title": "x}]}'));
  await page.click("#import-run");
  const asked = await answerDialog(page, dialogs, "ok");
  assert.match(asked.message, /^「broken\.json」を検証して新しいスナップショットとして取り込みます。\n/);
  assert.match(asked.message, new RegExp(`現在のスナップショット：${first.snapshot}（元ファイル first\\.json）\n登録URL 3件・収集済み 1件・本文レコード 1件`));
  const refused = page.locator("#import-result.is-error p");
  await refused.first().waitFor();
  const lines = await refused.allTextContents();
  assert.match(lines[0], /^「broken\.json」を取り込めませんでした：JSON読み込み失敗: JSON構文エラー: .*（2行13列）$/);
  assert.doesNotMatch(lines[0].replace(/broken\.json|JSON/g, ""), /[A-Za-z]/, "no English from the parser");
  assert.equal(lines[1], `現在のアーカイブ（${first.snapshot}）はそのまま使われています。何も置き換えていません。`);
  await page.clock.runFor(60000);
  assert.equal(await refused.count(), 2, "still there a minute later");

  // A document without a queue names the member in words.
  await page.setInputFiles("#import-file", jsonFile("empty.json", "{}"));
  await page.click("#import-run");
  await answerDialog(page, dialogs, "ok");
  await page.locator("#import-result.is-error").filter({ hasText: "登録URLの一覧（項目「queue」）がないか、形が違います" }).waitFor();
  await page.click("#import-result .outcome-dismiss");
  assert.equal(await page.locator("#import-result").textContent(), "");

  // Backup first, then the import; the backups list shows the new backup.
  await page.setInputFiles("#import-file", jsonFile("second.json", archiveDoc(5, 2)));
  await page.click("#import-run");
  await answerDialog(page, dialogs, "backup");
  await page.locator("#import-result").filter({ hasText: "取込完了：「second.json」を snapshot-" }).waitFor();
  assert.deepEqual(posts.filter((p) => p !== "/api/import").slice(-1), ["/api/backup/local-save"]);
  assert.equal(posts.at(-1), "/api/import");
  await page.locator("#backup-list li[data-name]").first().waitFor();
  await page.locator("#snapshot-list li[data-name]").nth(1).waitFor();
  assert.match(await text(page, "#snapshot-list li.is-active"), /second\.json/);

  // A cancelled question sends nothing.
  const before = posts.length;
  await page.setInputFiles("#import-file", jsonFile("third.json", archiveDoc(1, 0)));
  await page.click("#import-run");
  await answerDialog(page, dialogs, null);
  assert.equal(posts.length, before);
});

test("snapshots: switching back brings the logs beside it; a missing or changed snapshot is refused", async (t) => {
  const { folder, studio, page, open, dialogs } = await openBackups(t);
  const first = await importDoc(studio, archiveDoc(3, 1), "first.json");
  const second = await importDoc(studio, archiveDoc(5, 2), "second.json");
  await open();
  await showBackups(page);
  const item = (name) => page.locator(`#snapshot-list li[data-name="${name}"]`);
  const facts = await item(first.snapshot).locator("dd").allTextContents();
  assert.equal(facts[1], "first.json");
  assert.equal(facts[2], "登録URL 3件・収集済み 1件・本文レコード 1件");
  assert.equal(facts[4], first.sha256);
  assert.equal(await item(second.snapshot).locator(".tag-active").textContent(), "使用中");
  assert.equal(await item(second.snapshot).locator("button").count(), 0, "no switch to the one in use");

  // Changed by one byte on disk: refused, the active one kept, said so.
  const firstFile = join(folder, first.snapshot + ".json");
  const original = readFileSync(firstFile, "utf8");
  writeFileSync(firstFile, original.replace("イベント 1", "イベント 7"));
  await item(first.snapshot).locator("button").click();
  const asked = await answerDialog(page, dialogs, "ok");
  assert.match(asked.message, new RegExp(`^スナップショット「${first.snapshot}」に切り替えます。`));
  const refusal = page.locator("#snapshot-result.is-error p");
  await refusal.first().waitFor();
  assert.deepEqual(await refusal.allTextContents(), [
    `切り替えられませんでした：スナップショット「${first.snapshot}」のファイルが取込時から変わっています（SHA-256が一致しません）`,
    `現在のアーカイブ（${second.snapshot}）はそのまま使われています。何も置き換えていません。`,
  ]);
  assert.equal((await studio.stats()).queue, 5);

  // Missing: refused the same way.
  rmSync(firstFile);
  await item(first.snapshot).locator("button").click();
  await answerDialog(page, dialogs, "ok");
  await page.locator("#snapshot-result.is-error").filter({ hasText: "のファイルが見つかりません" }).waitFor();
  assert.equal((await studio.stats()).queue, 5);

  // Put back, it switches; nothing of the other snapshot is gone.
  writeFileSync(firstFile, original);
  await page.click("#snapshot-reload");
  await item(first.snapshot).locator("button").click();
  await answerDialog(page, dialogs, "ok");
  await page.locator("#snapshot-result").filter({ hasText: "切り替えました：" + first.snapshot }).waitFor();
  await nextPoll(page);
  assert.equal(await text(page, "#fig-queue"), "3");
  await item(first.snapshot).locator(".tag-active").waitFor();
  assert.ok(readdirSync(folder).includes(second.snapshot + ".json"));
});

test("backups: the list, a fixity check that finds a one-byte change, restore and dated downloads", async (t) => {
  const { folder, studio, page, open, dialogs, posts } = await openBackups(t);
  await importDoc(studio, archiveDoc(4, 2), "first.json");
  await open();
  await showBackups(page);
  await page.click("#local-save");
  await page.locator("#local-result").filter({ hasText: "保存成功・読戻し検証成功" }).waitFor();
  await page.click("#local-save");
  await page.locator("#backup-list li[data-name]").nth(1).waitFor();
  const names = await page.locator("#backup-list li[data-name]").evaluateAll((els) => els.map((e) => e.dataset.name));
  const [newer, older] = names;
  const row = (name) => page.locator(`#backup-list li[data-name="${name}"]`);
  const facts = await row(older).locator("dd").allTextContents();
  assert.match(facts[2], /^[0-9a-f]{64}$/);
  assert.equal(facts[3], "2件（登録URL 4件）");

  await page.click("#backup-check-all");
  await page.locator("#backup-check-summary").filter({ hasText: "2件を再検査：問題はありません。" }).waitFor();
  assert.match(await text(page, `#backup-list li[data-name="${older}"] .fixity`), /^✓ 検証済み：大きさとSHA-256が保存時の記録と一致し、読込検査にも合格しました（.*に確認）$/);

  // One byte changed on disk: damaged, never verified; restore refused.
  const file = join(folder, "verified-backups", older);
  writeFileSync(file, readFileSync(file, "utf8").replace("イベント 1", "イベント 7"));
  await row(older).getByText("再検査", { exact: true }).click();
  await page.locator("#backup-check-summary.is-error").filter({ hasText: "1件を再検査：問題あり 1件" }).waitFor();
  const damaged = row(older).locator(".fixity");
  assert.equal(await damaged.getAttribute("data-state"), "damaged");
  assert.match(await damaged.textContent(), /^✗ 破損：SHA-256が保存時の記録と一致しません。このファイルを信用しないでください（.*に確認）$/);
  assert.doesNotMatch(await damaged.textContent(), /検証済み/);
  await row(older).getByText("このバックアップから復元").click();
  await answerDialog(page, dialogs, "ok");
  await page.locator("#backup-restore-result.is-error").filter({ hasText: "復元できませんでした：" }).waitFor();
  assert.match(await text(page, "#backup-restore-result"), /破損しています.*現在のアーカイブ（snapshot-.*）はそのまま使われています/);

  // The sound one restores as a new snapshot named after the backup.
  await row(newer).getByText("このバックアップから復元").click();
  const asked = await answerDialog(page, dialogs, "ok");
  assert.match(asked.message, /^検証済みバックアップ「.*」を新しいスナップショットとして取り込みます（復元）。\n復元するもの：本文レコード 2件・登録URL 4件/);
  await page.locator("#backup-restore-result").filter({ hasText: "復元しました：" + newer }).waitFor();
  await page.locator("#snapshot-list li.is-active").filter({ hasText: newer }).waitFor();
  assert.equal(posts.filter((p) => p === "/api/backups/restore").length, 2);

  // Downloads carry the date and time; the toast says where they go.
  const download = page.waitForEvent("download");
  await page.click("#download-export");
  assert.match((await download).suggestedFilename(), /^Tolvane_Studio_full_backup_\d{4}-\d{2}-\d{2}_\d{6}\.json$/);
  await page.locator("#toast").filter({ hasText: "「ダウンロード」フォルダー" }).waitFor();
});

test("a poll the studio does not answer says so in Japanese", async (t) => {
  const { page, open } = await openBackups(t);
  await open();
  await page.route("**/api/stats", (route) => route.abort("connectionrefused"));
  await page.clock.runFor(2300);
  await page.locator("#toast.is-error").filter({ hasText: "スタジオから応答がありません。" }).waitFor();
  assert.doesNotMatch(await text(page, "#toast"), /Failed to fetch/);
});
