// Reading in the library: search hits marked and walked through, the
// evidence lines beside the text, one scroll per view, and a reader that
// always shows the page it was last asked for.
import assert from "node:assert/strict";
import { test } from "node:test";
import { TestServer, importDoc, launchBrowser, openStudioPage, tempFolder } from "./helpers.mjs";

const ORIGIN = "https://source.tolvane.example";
const url = (n) => `${ORIGIN}/jp/transcript/${n}`;
const text = (page, selector) => page.locator(selector).textContent();
const texts = (page, selector) => page.locator(selector).allTextContents();
const LONG_NAME = "A".repeat(3000);
const LONG_SPEAKER = "B".repeat(3000);

// `pages` pages (85 unless asked). 1: three lines with "おはよう" (one twice), owned by 花子;
// 2: 100 JP lines; 3: three JP lines; 4: an owner and a speaker without a
// single break opportunity. The rest are queued, unsaved.
function readingDoc(pages) {
  const queue = Array.from({ length: pages }, (_, i) => ({ title: `イベント ${String(i + 1).padStart(2, "0")}`, url: url(i + 1) }));
  const say = (speaker, text) => ({ speaker, text, type: "dialogue", confidence: "近傍候補・未監査" });
  const records = [
    {
      url: url(1),
      event: "イベント 01",
      branch: "表示中",
      jpLines: ["おはよう、先生。", "ああ、おはよう。今日はABCの日だ", "選ぶ", "いい天気", "おはようおはよう！"],
      utterances: [
        say("花子", "おはよう、先生。"),
        say("先生", "ああ、おはよう。今日はABCの日だ"),
        { text: "選ぶ", type: "choice", confidence: "画面由来" },
        say("先生", "いい天気"),
        say("花子", "おはようおはよう！"),
      ],
    },
    { url: url(2), event: "イベント 02", branch: "表示中", jpLines: Array.from({ length: 100 }, (_, i) => `行 ${i + 1}`) },
    { url: url(3), event: "イベント 03", branch: "表示中", jpLines: ["一", "二", "三"] },
    { url: url(4), event: "イベント 04", branch: "表示中", jpLines: ["長い"], utterances: [say(LONG_SPEAKER, "長い")] },
  ];
  return JSON.stringify({
    queue,
    completed: [url(1), url(2), url(3), url(4)],
    records,
    characters: [{ key: "k1", name: "花子" }, { key: "k2", name: LONG_NAME }],
    eventOwners: { [url(1)]: ["k1"], [url(4)]: ["k2"] },
  });
}

async function openLibrary(t, { viewport, pages = 85 } = {}) {
  const studio = await TestServer.start(t, tempFolder(t, "tov-ui-"));
  await importDoc(studio, readingDoc(pages), "doc.json");
  const browser = await launchBrowser(t);
  const opened = await openStudioPage(t, browser, studio.url, viewport ? { viewport } : undefined);
  await opened.open();
  await opened.page.click('.nav-item[data-target="library"]');
  await opened.page.locator("#lib-page").filter({ hasText: `1–80 / ${pages}件` }).waitFor();
  // By URL the four saved pages of 85 are on the first page of results.
  const sorted = opened.page.waitForResponse((r) => r.url().includes("sort=url"));
  await opened.page.selectOption("#lib-sort", "url");
  await sorted;
  return { studio, ...opened };
}

async function search(page, field, value) {
  await page.fill(field, value);
  await page.press(field, "Enter");
}

// Opens the result whose title is `title` and waits for the reader to show it.
async function openResult(page, title) {
  await page.locator("#lib-results .result-item").filter({ hasText: title }).first().click();
  await page.locator("#reader .reader-title").filter({ hasText: title }).waitFor();
}

test("search hits are marked in the previews and the page text, and next/previous walk through them", async (t) => {
  const { page, errors } = await openLibrary(t);
  await search(page, "#lib-text", "おはよう");
  await page.locator("#lib-page").filter({ hasText: "1–1 / 1件" }).waitFor();
  assert.deepEqual(await texts(page, "#lib-results .result-preview mark"), ["おはよう", "おはよう"]);
  assert.equal(await text(page, "#lib-results .result-preview"), "本文：おはよう、先生。 ／ ああ、おはよう。今日はABCの日だ");

  await openResult(page, "イベント 01");
  // Three hit lines, four marks; the first hit is current.
  assert.deepEqual(await texts(page, "#reader .line-text mark"), ["おはよう", "おはよう", "おはよう", "おはよう"]);
  assert.equal(await text(page, "#reader-hits .hit-count"), "「おはよう」一致 3行中 1行目");
  const current = () => page.locator("#reader .line.is-current-hit .line-text").textContent();
  assert.equal(await current(), "おはよう、先生。");
  await page.click("#reader-hits .hit-next");
  assert.equal(await current(), "ああ、おはよう。今日はABCの日だ");
  await page.click("#reader-hits .hit-next");
  assert.equal(await current(), "おはようおはよう！");
  assert.equal(await text(page, "#reader-hits .hit-count"), "「おはよう」一致 3行中 3行目");
  await page.click("#reader-hits .hit-next"); // wraps to the first
  assert.equal(await current(), "おはよう、先生。");
  await page.click("#reader-hits .hit-prev"); // and back to the last
  assert.equal(await current(), "おはようおはよう！");
  // The current hit is brought into sight.
  assert.equal(await page.locator("#reader .line.is-current-hit").evaluate((el) => {
    const r = el.getBoundingClientRect();
    return r.top >= 0 && r.bottom <= innerHeight;
  }), true);

  // The search ignores case as the server does; so do the marks.
  await search(page, "#lib-text", "abc");
  await page.locator("#lib-results .result-preview mark").filter({ hasText: "ABC" }).waitFor();
  await openResult(page, "イベント 01");
  // The reader already showed this page: wait for the new search's hit bar.
  await page.locator("#reader-hits .hit-count").filter({ hasText: "「abc」" }).waitFor();
  assert.deepEqual(await texts(page, "#reader .line-text mark"), ["ABC"]);
  assert.equal(await text(page, "#reader-hits .hit-count"), "「abc」一致 1行中 1行目");

  // A speaker search marks the speaker of the lines it found, nothing else.
  await page.fill("#lib-text", "");
  await search(page, "#lib-speaker", "花子");
  // The marks of the earlier search are still there until the answer comes.
  await page.locator("#lib-results .result-preview mark").filter({ hasText: "花子" }).first().waitFor();
  await openResult(page, "イベント 01");
  await page.locator("#reader-hits .hit-count").filter({ hasText: "話者「花子」" }).waitFor();
  assert.deepEqual(await texts(page, "#reader .line-speaker mark"), ["花子", "花子"]);
  assert.equal(await page.locator("#reader .line-text mark").count(), 0);
  assert.equal(await text(page, "#reader-hits .hit-count"), "話者「花子」一致 2行中 1行目");

  // Without a text or speaker search nothing is marked and no hit bar shows.
  await page.click("#lib-clear");
  await page.locator("#lib-page").filter({ hasText: "1–80 / 85件" }).waitFor();
  await search(page, "#lib-event", "イベント 01");
  await openResult(page, "イベント 01");
  await page.locator("#reader-hits").waitFor({ state: "detached" });
  assert.equal(await page.locator("#reader mark").count(), 0);
  assert.equal(await page.locator("#reader-hits").count(), 0);
  assert.deepEqual(errors, []);
});

test("the evidence lines stand beside the text on wide screens, below it on narrow ones", async (t) => {
  const { page } = await openLibrary(t, { viewport: { width: 1700, height: 1000 } });
  await openResult(page, "イベント 01");
  await page.click("#evidence summary");
  await page.locator("#ev-lines .evidence-line").first().waitFor();
  const boxes = async () => ({ reader: await page.locator("#reader").boundingBox(), evidence: await page.locator("#evidence").boundingBox() });
  let b = await boxes();
  assert.ok(b.evidence.x >= b.reader.x + b.reader.width, JSON.stringify(b));
  assert.ok(b.evidence.y < b.reader.y + b.reader.height, JSON.stringify(b));
  await page.setViewportSize({ width: 1200, height: 1000 });
  b = await boxes();
  assert.ok(b.evidence.y >= b.reader.y + b.reader.height, JSON.stringify(b));
});

test("no pane inside a view scrolls on its own, so the mouse wheel always moves the view", async (t) => {
  const { page } = await openLibrary(t);
  // Every view's markup at once: nothing below the views' own scroll may scroll.
  const panes = await page.evaluate(() =>
    [...document.querySelectorAll(".views *")]
      .filter((el) => ["auto", "scroll"].includes(getComputedStyle(el).overflowY))
      .map((el) => el.id || el.className),
  );
  assert.deepEqual(panes, []);
  // The wheel over the result list scrolls the view.
  await page.locator("#lib-results .result-item").nth(3).hover();
  await page.mouse.wheel(0, 600);
  await page.waitForFunction(() => document.querySelector(".views").scrollTop > 0);
});

test("paging shows the new page from its first result", async (t) => {
  const { page } = await openLibrary(t, { pages: 165 });
  await page.locator("#lib-results .result-item").nth(10).hover();
  for (let i = 0; i < 12; i++) await page.mouse.wheel(0, 800);
  await page.click("#lib-next");
  await page.locator("#lib-page").filter({ hasText: "81–160 / 165件" }).waitFor();
  const firstInSight = () =>
    page.locator("#lib-results .result-item").first().evaluate((el) => {
      const r = el.getBoundingClientRect();
      return r.top >= 0 && r.bottom <= innerHeight;
    });
  assert.equal(await firstInSight(), true);
  for (let i = 0; i < 12; i++) await page.mouse.wheel(0, 800);
  await page.click("#lib-prev");
  await page.locator("#lib-page").filter({ hasText: "1–80 / 165件" }).waitFor();
  assert.equal(await firstInSight(), true);
});

test("opening another page replaces the evidence lines and counts of the previous one", async (t) => {
  const { page } = await openLibrary(t);
  await openResult(page, "イベント 02");
  await page.click("#evidence summary");
  await page.click("#ev-search");
  await page.locator("#ev-summary").filter({ hasText: "100行中 1–80行目" }).waitFor();
  assert.equal(await page.isDisabled("#ev-more"), false);
  await openResult(page, "イベント 03");
  await page.locator("#ev-summary").filter({ hasText: "3行中 1–3行目" }).waitFor();
  assert.deepEqual(await texts(page, "#ev-lines .line-text"), ["一", "二", "三"]);
  assert.equal(await page.isDisabled("#ev-more"), true);
  // With the workbench closed the old lines go and nothing new is asked for.
  await page.click("#evidence summary");
  await openResult(page, "イベント 02");
  assert.equal(await page.locator("#ev-lines .evidence-line").count(), 0);
  assert.equal(await text(page, "#ev-summary"), "");
});

test("the owner line comes from the page itself, however it was opened", async (t) => {
  const { page } = await openLibrary(t);
  const owner = "人物ページへの掲載：花子（発話の証明ではありません）";
  await openResult(page, "イベント 01");
  await page.locator("#reader p", { hasText: owner }).waitFor();
  // The loaded result page no longer holds page 1; the quality card opens it.
  await search(page, "#lib-event", "イベント 03");
  await page.locator("#lib-page").filter({ hasText: "1–1 / 1件" }).waitFor();
  await page.click('.nav-item[data-target="overview"]');
  await page.click("#quality-run");
  await page.locator("#quality-items .quality-item").filter({ hasText: "イベント 01" }).getByText("ライブラリで開く").click();
  await page.locator("#reader .reader-title").filter({ hasText: "イベント 01" }).waitFor();
  await page.locator("#reader p", { hasText: owner }).waitFor();
  // A page without owners shows none.
  await page.click('.nav-item[data-target="overview"]');
  await page.locator("#quality-items .quality-item").filter({ hasText: "イベント 03" }).getByText("ライブラリで開く").click();
  await page.locator("#reader .reader-title").filter({ hasText: "イベント 03" }).waitFor();
  assert.equal(await page.locator("#reader p", { hasText: "人物ページへの掲載" }).count(), 0);
});

test("a late answer never replaces what was asked for after it", async (t) => {
  const { page } = await openLibrary(t);
  // Holds the first answer of `pattern` until released.
  const holdFirst = async (pattern) => {
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let calls = 0;
    await page.route(pattern, async (route) => {
      const first = ++calls === 1;
      const response = await route.fetch();
      if (first) await held;
      await route.fulfill({ response });
    });
    return release;
  };
  let release = await holdFirst("**/api/record*");
  const olderRecord = page.evaluate(async (u) => (await import("/ui/library/reader.js")).openRecord(u), url(2));
  await openResult(page, "イベント 03");
  release();
  await olderRecord;
  assert.equal(await text(page, "#reader .reader-title"), "イベント 03");

  release = await holdFirst("**/api/library/index*");
  await page.fill("#lib-event", "イベント 02");
  const olderSearch = page.evaluate(async () => (await import("/ui/shell/loaders.js")).load("librarySearch", 0));
  await search(page, "#lib-event", "イベント 03");
  await page.locator("#lib-results strong").filter({ hasText: "イベント 03" }).waitFor();
  release();
  await olderSearch;
  assert.deepEqual(await texts(page, "#lib-results strong"), ["イベント 03"]);
  assert.equal(await text(page, "#lib-page"), "1–1 / 1件");
});

test("long unbroken names and speakers wrap inside the reader and the evidence lines", async (t) => {
  const { page } = await openLibrary(t);
  await openResult(page, "イベント 04");
  await page.locator("#reader p", { hasText: "人物ページへの掲載" }).waitFor();
  await page.click("#evidence summary");
  await page.click("#ev-search");
  await page.locator("#ev-lines .evidence-line").first().waitFor();
  const overflow = await page.evaluate(() => {
    const v = document.querySelector(".views");
    return v.scrollWidth - v.clientWidth;
  });
  assert.equal(overflow, 0);
});
