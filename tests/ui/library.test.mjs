// The archive library, the dashboard's quality and source cards and the URL
// registration view in real Chromium against the studio's own routes.
import assert from "node:assert/strict";
import { test } from "node:test";
import { TestServer, answerDialog, importDoc, launchBrowser, nextPoll, openStudioPage, tempFolder } from "./helpers.mjs";

const ORIGIN = "https://source.tolvane.example";
const url = (n) => `${ORIGIN}/jp/transcript/${n}`;
const text = (page, selector) => page.locator(selector).textContent();
const texts = (page, selector) => page.locator(selector).allTextContents();

// 85 pages: 1 has utterances and a character page owner, 2 only JP lines,
// 3 a hostile title; the rest are queued, unsaved.
function libraryDoc() {
  const queue = Array.from({ length: 85 }, (_, i) => ({ title: `イベント ${String(i + 1).padStart(2, "0")}`, url: url(i + 1) }));
  queue[2].title = "<img src=x onerror=alert(1)>";
  const records = [
    {
      url: url(1),
      event: "イベント 01",
      branch: "表示中",
      jpLines: ["おはよう", "選ぶ"],
      utterances: [
        { speaker: "花子", text: "おはよう", type: "dialogue", confidence: "近傍候補・未監査" },
        { text: "選ぶ", type: "choice", confidence: "画面由来" },
      ],
    },
    { url: url(2), event: "イベント 02", branch: "", jpLines: ["地の文です"] },
    { url: url(3), jpLines: ["こんばんは"], branch: "表示中" },
  ];
  return JSON.stringify({
    queue,
    completed: [url(1), url(2), url(3)],
    records,
    characters: [{ key: "k1", name: "花子" }],
    eventOwners: { [url(1)]: ["k1"] },
  });
}

test("the library searches, pages and reads the saved pages; the quality card grades them", async (t) => {
  const studio = await TestServer.start(t, tempFolder(t, "tov-ui-"));
  await importDoc(studio, libraryDoc(), "doc.json");
  const browser = await launchBrowser(t);
  const { page, open, errors } = await openStudioPage(t, browser, studio.url);
  const searches = [];
  page.on("request", (r) => {
    if (r.url().includes("/api/library/index")) searches.push(new URL(r.url()).searchParams);
  });
  await open();

  const firstSearch = page.waitForResponse((r) => r.url().includes("/api/library/index"));
  await page.click('.nav-item[data-target="library"]');
  await firstSearch;
  assert.equal(await text(page, "#breadcrumb"), "ARCHIVE LIBRARY");
  await page.locator("#lib-page").filter({ hasText: "1–80 / 85件" }).waitFor();
  assert.equal(await text(page, "#lib-summary"), "該当 85件（保存済み 3件）。本文検索・監査分類はローカル記録のみ。");
  assert.deepEqual(Object.fromEntries(searches[0]), {
    event: "", character: "", text: "", speaker: "", kind: "all", audit: "all", sort: "pending", saved: "all", offset: "0", limit: "80",
  });
  assert.deepEqual(await page.locator("#lib-character-names option").evaluateAll((o) => o.map((x) => x.value)), ["花子"]);
  // Paging: never below 0, next disabled once offset + 80 reaches the total.
  assert.equal(await page.isDisabled("#lib-prev"), true);
  await page.click("#lib-next");
  await page.locator("#lib-page").filter({ hasText: "81–85 / 85件" }).waitFor();
  assert.equal(await page.isDisabled("#lib-next"), true);
  assert.equal(await page.isDisabled("#lib-prev"), false);

  // A phrase search from offset 0 finds the saved page with its preview.
  await page.fill("#lib-text", "おはよう");
  await page.press("#lib-text", "Enter");
  await page.locator("#lib-page").filter({ hasText: "1–1 / 1件" }).waitFor();
  assert.equal(searches.at(-1).get("offset"), "0");
  assert.deepEqual(await texts(page, "#lib-results .result-item"), [
    "● 保存済イベント 01花子・可視分岐は未確認本文：おはよう",
  ]);

  // Reading it: the owner note, the speaker labels, the two cross-view buttons.
  await page.click("#lib-results .result-item");
  await page.locator("#reader .line").first().waitFor();
  assert.equal(await text(page, "#reader .reader-title"), "イベント 01");
  assert.equal(await text(page, "#reader .fine-print"), "人物ページへの掲載：花子（発話の証明ではありません）");
  assert.equal(await text(page, "#reader .record-head"), "分岐：表示中・未検証・JP 2行");
  assert.deepEqual(await texts(page, "#reader .line-speaker"), ["花子（未監査）", "選択肢候補（画面由来・未独立監査）"]);

  // Evidence lines of the page, by branch.
  await page.click("#evidence summary");
  await page.click("#ev-search");
  await page.locator("#ev-lines .evidence-line").nth(1).waitFor();
  assert.deepEqual(await texts(page, "#ev-lines .evidence-line:first-child p"), [
    "表示中・花子（未監査）・取り込み済み原典・時刻記録なし",
    "おはよう",
    "話者根拠: 近傍候補・未監査・出典参照: 登録なし",
  ]);

  // A page with JP lines only: each line unattributed; a hostile title stays text.
  await page.click("#lib-clear");
  await page.locator("#lib-page").filter({ hasText: "1–80 / 85件" }).waitFor();
  assert.equal(await page.locator("#reader .line").count(), 0);
  await page.fill("#lib-event", "transcript/2");
  await page.click("#lib-search");
  await page.locator("#lib-results .result-item").filter({ hasText: "イベント 02" }).click();
  await page.locator("#reader .line").first().waitFor();
  assert.deepEqual(await texts(page, "#reader .line-speaker"), ["話者未特定"]);
  assert.equal(await text(page, "#reader .record-head"), "分岐：表示中・未検証・JP 1行");
  await page.fill("#lib-event", "img");
  await page.press("#lib-event", "Enter");
  await page.locator("#lib-results strong").filter({ hasText: "<img src=x onerror=alert(1)>" }).waitFor();
  await page.fill("#lib-event", "no such event");
  await page.press("#lib-event", "Enter");
  await page.locator("#lib-results").filter({ hasText: "条件に一致する原典はありません。" }).waitFor();
  assert.equal(await text(page, "#lib-page"), "0 件");

  // The dashboard's quality card: three saved pages, none with a source page.
  await page.click('.nav-item[data-target="overview"]');
  await page.click("#quality-run");
  await page.locator("#quality-items .quality-item").nth(2).waitFor();
  assert.equal(await text(page, "#quality-summary"), "保存済み 3件を検査：初期表示なし 0件・要確認 3件・ローカル合格 0件");
  assert.equal(await page.isDisabled("#quality-next"), true);
  await page.locator("#quality-items .quality-item").first().getByText("ライブラリで開く").click();
  await page.locator("#reader .reader-url").filter({ hasText: url(1) }).waitFor();
  assert.equal(await page.locator("img").count(), 0);
  assert.deepEqual(errors, []);
});

test("sources: registration posts its bodies, the scan form keeps its intervals and shows refusals", async (t) => {
  const studio = await TestServer.start(t, tempFolder(t, "tov-ui-"));
  await importDoc(studio, libraryDoc(), "doc.json");
  const browser = await launchBrowser(t);
  const { page, open, dialogs, errors } = await openStudioPage(t, browser, studio.url);
  const posts = [];
  page.on("request", (r) => {
    if (r.method() === "POST") posts.push([new URL(r.url()).pathname, r.postData()]);
  });
  // A scan would visit the source host: the start is refused here instead.
  await page.route("**/api/scan-source", (route) =>
    route.fulfill({ status: 409, contentType: "application/json", body: JSON.stringify({ error: "別の作業が実行中です" }) }),
  );
  await open();
  await page.click('.nav-item[data-target="characters"]');
  await page.locator("#src-list").filter({ hasText: "一致する資料ページがありません" }).waitFor();

  // Both fields are required; nothing is sent without them.
  await page.fill("#person-name", "花子");
  await page.click("#person-register");
  await page.locator("#toast").filter({ hasText: "名前と人物ページURLを指定してください" }).waitFor();
  await page.click("#source-register");
  await page.locator("#toast").filter({ hasText: "資料タイトルとURLを指定してください" }).waitFor();
  assert.deepEqual(posts, []);

  const character = `${ORIGIN}/jp/character/42`;
  await page.fill("#person-url", character);
  await page.click("#person-register");
  await answerDialog(page, dialogs);
  await page.locator("#toast").filter({ hasText: "人物を仮登録しました" }).waitFor();
  await page.locator("#src-list .result-item").waitFor();
  assert.deepEqual(posts[0], ["/api/register-character", JSON.stringify({ name: "花子", url: character })]);
  assert.equal(await text(page, "#src-count-character"), "1");
  assert.equal(await text(page, "#src-list .result-item"), "花子○ 未走査人物ページ・" + character);
  await page.click("#person-register");
  await answerDialog(page, dialogs);
  await page.locator("#toast").filter({ hasText: "この人物はすでに登録済みです" }).waitFor();

  // The interval follows the kind: 20 s only for support cards.
  const interval = () =>
    page.evaluate(() => [document.getElementById("scan-interval").value, document.querySelector('#scan-interval option[value="20"]').disabled]);
  assert.deepEqual(await interval(), ["30", true]);
  await page.selectOption("#scan-kind", "support");
  assert.deepEqual(await interval(), ["20", false]);
  await page.selectOption("#scan-kind", "scenario");
  assert.deepEqual(await interval(), ["30", true]);

  // Selecting the registered page fills the scan form; the refusal is shown.
  await page.click("#src-list .result-item");
  assert.equal(await page.inputValue("#scan-url"), character);
  assert.equal(await page.inputValue("#scan-kind"), "character");
  await page.selectOption("#scan-limit", "3");
  await page.click("#scan-start");
  await answerDialog(page, dialogs);
  await page.locator("#toast.is-error").filter({ hasText: "別の作業が実行中です" }).waitFor();
  assert.deepEqual(posts.at(-1), ["/api/scan-source", JSON.stringify({ url: character, limit: 3, interval: 30, kind: "character" })]);
  assert.match(dialogs.at(-1).message, /種類：人物ページ\nページ数：3\n間隔：30秒/);

  // The poll's scan state: start disabled while a scan runs, history shown.
  await studio.cmd("start", "source", "goal=3", "kind=character", "minSeconds=30");
  await studio.cmd("set", "source", "done=1", "status=走査中");
  await nextPoll(page);
  assert.equal(await page.isDisabled("#scan-start"), true);
  assert.equal(await page.isDisabled("#scan-stop"), false);
  assert.equal(await text(page, "#scan-progress"), "1 / 3");
  assert.equal(await text(page, "#scan-status"), "走査中");
  await studio.cmd("finish", "source", "status=正常終了", "done=3");
  const relisted = page.waitForResponse((r) => r.url().includes("/api/source-pages"));
  await nextPoll(page);
  await relisted;
  assert.equal(await page.isDisabled("#scan-start"), false);
  assert.match(await text(page, "#sum-scan"), /^直近の走査：人物ページ・正常終了・3\/3ページ・間隔30秒/);
  assert.equal(await text(page, "#sum-character"), "0 / 1（未走査 1）");
  assert.deepEqual(errors, ["Failed to load resource: the server responded with a status of 409 (Conflict)"]);
});

test("sources: an answer that arrives after a later one is dropped", async (t) => {
  const studio = await TestServer.start(t, tempFolder(t, "tov-ui-"));
  await importDoc(studio, libraryDoc(), "doc.json");
  const browser = await launchBrowser(t);
  const { page, open } = await openStudioPage(t, browser, studio.url);
  await open();
  await page.click('.nav-item[data-target="characters"]');
  await page.locator("#src-list").filter({ hasText: "一致する資料ページがありません" }).waitFor();
  // The first of two loads is answered last, with the list as it was before a
  // registration; the second, newer answer must stay on screen.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  let calls = 0;
  await page.route("**/api/source-pages*", async (route) => {
    const first = ++calls === 1;
    const response = await route.fetch();
    if (first) {
      await held;
      return route.fulfill({ response, json: { byType: {}, scannedByType: {}, queued: 0, scanned: 0, items: [] } });
    }
    await route.fulfill({ response });
  });
  await page.fill("#person-name", "花子");
  await page.fill("#person-url", `${ORIGIN}/jp/character/42`);
  const older = page.evaluate(async () => (await import("/ui/shell/loaders.js")).load("sourceList"));
  await page.click("#person-register");
  await answerDialog(page, []);
  await page.locator("#src-list .result-item").waitFor();
  release();
  await older;
  assert.equal(await text(page, "#src-count-character"), "1");
  assert.equal(await page.locator("#src-list .result-item").count(), 1);
});
