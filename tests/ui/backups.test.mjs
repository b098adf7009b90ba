// The backup and update views in real Chromium against the studio's routes.
import assert from "node:assert/strict";
import { test } from "node:test";
import { TestServer, VERSION, answerDialog, archiveDoc, launchBrowser, openStudioPage, tempFolder } from "./helpers.mjs";

const text = (page, selector) => page.locator(selector).textContent();
const jsonFile = (name, doc) => ({ name, mimeType: "application/json", buffer: Buffer.from(doc) });

test("backups: import, downloads, the verified local backup and the merge", async (t) => {
  const studio = await TestServer.start(t, tempFolder(t, "tov-ui-"));
  const browser = await launchBrowser(t);
  const { page, open, dialogs } = await openStudioPage(t, browser, studio.url);
  const posts = [];
  page.on("request", (r) => {
    if (r.method() === "POST") posts.push(new URL(r.url()).pathname);
  });
  let downloads = 0;
  page.on("download", () => downloads++);
  await open();
  await page.click('.nav-item[data-target="backups"]');
  assert.equal(await text(page, "#breadcrumb"), "BACKUP & RESTORE");

  // Nothing is sent without a chosen file; a refused download saves nothing.
  await page.click("#import-run");
  await page.locator("#toast.is-error").filter({ hasText: "JSONファイルを選んでください" }).waitFor();
  await page.click("#merge-run");
  await page.locator("#toast.is-error").filter({ hasText: "統合元の原典JSONを選択してください" }).waitFor();
  assert.deepEqual(posts, []);
  await page.click("#download-original");
  await page.locator("#toast.is-error").filter({ hasText: /^未取込$/ }).waitFor();
  assert.equal(downloads, 0);

  await page.setInputFiles("#import-file", jsonFile("first.json", archiveDoc(3, 1)));
  assert.equal(await text(page, "#import-name"), "first.json");
  await page.click("#import-run");
  await answerDialog(page, dialogs);
  await page.locator("#toast").filter({ hasText: "取込完了：登録URL 3件・本文レコード 1件" }).waitFor();
  await page.locator("#backup-sha").filter({ hasText: /^[0-9a-f]{64}$/ }).waitFor();

  const download = page.waitForEvent("download");
  await page.click("#download-export");
  assert.match((await download).suggestedFilename(), /^Tolvane_Studio_full_backup_\d{4}-\d{2}-\d{2}_\d{6}\.json$/);

  await page.click("#local-save");
  await page.locator("#local-result").filter({ hasText: "保存成功・読戻し検証成功" }).waitFor();
  const lines = await page.locator("#local-result p").allTextContents();
  assert.match(lines[1], /^保存先：.*\.json$/);
  assert.match(lines[3], /^SHA-256：[0-9a-f]{64}$/);
  assert.equal(lines[4], "登録URL 3件・本文レコード 1件・資料ページ 0件・走査記録 0件");
  await page.locator("#toast").filter({ hasText: "アプリ内への完全バックアップ保存・読戻し検証に成功しました。" }).waitFor();

  await page.setInputFiles("#merge-file", jsonFile("more.json", archiveDoc(5, 2)));
  assert.equal(await text(page, "#merge-name"), "more.json");
  await page.click("#merge-run");
  await answerDialog(page, dialogs);
  await page.locator("#toast").filter({ hasText: "差分統合しました。結果と件数を確認してください" }).waitFor();
  // The summary, then the conflict lines.
  const merged = await page.locator("#merge-result p").allTextContents();
  assert.equal(merged[0], "新規URL 2件・新規人物 0件・新規資料ページ 0件・新規本文 1件・衝突 1件");
  assert.match(merged[1], /^本文URL競合（既存本文を保持）: /);
  assert.equal(merged.length, 2);
  assert.deepEqual(posts, ["/api/import", "/api/backup/local-save", "/api/merge"]);
});

test("updates: the status, the feed setting, a check and a refused apply", async (t) => {
  const studio = await TestServer.start(t, tempFolder(t, "tov-ui-"));
  const browser = await launchBrowser(t);
  const { page, open } = await openStudioPage(t, browser, studio.url);
  const posts = [];
  page.on("request", (r) => {
    if (r.method() === "POST") posts.push([new URL(r.url()).pathname, r.postData()]);
  });
  // The feed is not reachable from the tests: check and apply answer here.
  const sha = "ab".repeat(32);
  let check = { available: true, release: { version: "0.4.5", notes: "", packageSHA256: sha } };
  await page.route("**/api/update/check", (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify(check) }));
  await page.route("**/api/update/apply", (route) =>
    route.fulfill({ status: 409, contentType: "application/json", body: JSON.stringify({ error: "作業中の更新は禁止です。作業を停止しバックアップを保全してください" }) }),
  );
  await open();
  await page.click('.nav-item[data-target="updates"]');
  await page.locator("#update-version").filter({ hasText: `v${VERSION}` }).waitFor();
  assert.equal(await text(page, "#update-configured"), "配布URL未設定：自動更新は待機中です。正式な配布先が決まればここに登録してください。");
  assert.equal(await text(page, "#update-last"), "更新結果はまだありません。");
  assert.equal(await page.isDisabled("#update-apply"), true);

  // A reload while the operator types leaves the field alone.
  const feed = "https://updates.example/feed.json";
  await page.fill("#update-feed", feed);
  await page.evaluate(async () => (await import("/ui/shell/loaders.js")).load("updateStatus"));
  assert.equal(await page.inputValue("#update-feed"), feed);

  await page.click("#update-save");
  await answerDialog(page, []);
  await page.locator("#toast").filter({ hasText: "更新設定を保存しました。" }).waitFor();
  assert.deepEqual(posts[0], ["/api/update/config", JSON.stringify({ url: feed })]);
  assert.equal(await text(page, "#update-configured"), "配布元は設定済みです。更新情報を確認できます。");

  await page.click("#update-check");
  await page.locator("#update-release").waitFor();
  assert.equal(await text(page, "#update-message"), "署名・配布元・有効期限の検証に成功しました。");
  assert.equal(await text(page, "#update-release-title"), "更新可能：v0.4.5");
  assert.equal(await text(page, "#update-release-notes"), "更新内容は登録されていません。");

  await page.click("#update-apply");
  await answerDialog(page, []);
  await page.locator("#update-message").filter({ hasText: "更新を適用できません：作業中の更新は禁止です。" }).waitFor();
  assert.equal(await page.isDisabled("#update-apply"), false);
  // Apply names the release the operator confirmed.
  assert.deepEqual(posts.at(-1), ["/api/update/apply", JSON.stringify({ version: "0.4.5", packageSHA256: sha })]);

  check = { currentVersion: VERSION, upToDate: true };
  await page.click("#update-check");
  await page.locator("#update-message").filter({ hasText: "最新版です。安全な更新は不要です。" }).waitFor();
  assert.equal(await page.isHidden("#update-release"), true);
  assert.equal(await page.isDisabled("#update-apply"), true);
});
