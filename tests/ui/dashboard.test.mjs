// The frame and the dashboard in real Chromium against the running studio.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  TITLE,
  TestServer,
  archiveDoc,
  importDoc,
  launchBrowser,
  nextPoll,
  openStudioPage,
  tempFolder,
} from "./helpers.mjs";

const text = (page, selector) => page.locator(selector).textContent();

test("the page loads with the token, polls the status and shows the figures", async (t) => {
  const studio = await TestServer.start(t, tempFolder(t, "tov-ui-"));
  const browser = await launchBrowser(t);
  const { page, open, errors } = await openStudioPage(t, browser, studio.url);
  const tokens = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/api/stats")) tokens.push(r.headers()["x-tov-token"]);
  });
  const first = page.waitForResponse((r) => r.url().endsWith("/api/stats"));
  await open();
  await first;
  assert.equal(await page.title(), TITLE);
  await page.locator("#engine-name").filter({ hasText: "chromium" }).waitFor();

  // Empty archive: zero everywhere and 0 % rather than a division by zero.
  assert.equal(await text(page, "#fig-queue"), "0");
  assert.equal(await text(page, "#fig-records"), "0");
  assert.equal(await text(page, "#progress-percent"), "0%");
  assert.equal(await text(page, "#fact-source"), "未取込");
  assert.equal(await text(page, "#live-stage"), "待機中");
  assert.equal(await text(page, "#live-estimate"), "—");
  assert.equal(await text(page, "#breadcrumb"), "DASHBOARD");

  // The next poll, 2.3 s later, shows an import made meanwhile. Titles from
  // outside are text: a file name with markup stays text.
  const hostile = "<img src=x onerror=alert(1)>.json";
  await importDoc(studio, archiveDoc(3, 1), hostile);
  await nextPoll(page);
  assert.equal(await text(page, "#fig-queue"), "3");
  assert.equal(await text(page, "#fig-done"), "1");
  assert.equal(await text(page, "#fig-pending"), "2");
  assert.equal(await text(page, "#fig-records"), "1");
  assert.equal(await text(page, "#fact-people"), "1");
  assert.equal(await text(page, "#progress-percent"), "33.3%");
  assert.equal(await page.locator("#progress-bar").evaluate((el) => el.style.width), "33.3%");
  assert.equal(await text(page, "#fact-source"), hostile);
  assert.equal(await page.locator("img").count(), 0);

  assert.equal(tokens.length, 2);
  assert.deepEqual(new Set(tokens), new Set([studio.token]));
  assert.deepEqual(errors, []);
});

test("theme and zoom survive a reload and fall back on junk", async (t) => {
  const studio = await TestServer.start(t, tempFolder(t, "tov-ui-"));
  const browser = await launchBrowser(t);
  const { page, open } = await openStudioPage(t, browser, studio.url);
  await open();
  const look = () =>
    page.evaluate(() => ({
      theme: document.documentElement.dataset.theme,
      zoom: document.documentElement.style.getPropertyValue("--ui-zoom"),
      fontSize: getComputedStyle(document.documentElement).fontSize,
      themeSelect: document.getElementById("theme-select").value,
      zoomSelect: document.getElementById("zoom-select").value,
    }));
  assert.deepEqual(await look(), { theme: "night", zoom: "1", fontSize: "15px", themeSelect: "night", zoomSelect: "100" });

  await page.click("#display-toggle");
  await page.selectOption("#theme-select", "light");
  await page.selectOption("#zoom-select", "120");
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("tov-studio-ui-v2"))), {
    theme: "light",
    zoom: 120,
  });
  await page.reload();
  assert.deepEqual(await look(), { theme: "light", zoom: "1.2", fontSize: "18px", themeSelect: "light", zoomSelect: "120" });

  const junk = [
    "not json",
    "null",
    "[]",
    '{"theme":"neon","zoom":115}',
    '{"theme":"light","zoom":"120"}',
    '{"theme":{"x":1},"zoom":null}',
  ];
  for (const stored of junk) {
    await page.evaluate((v) => localStorage.setItem("tov-studio-ui-v2", v), stored);
    await page.reload();
    const got = await look();
    const expected = stored.includes('"light"')
      ? { theme: "light", zoom: "1", fontSize: "15px", themeSelect: "light", zoomSelect: "100" }
      : { theme: "night", zoom: "1", fontSize: "15px", themeSelect: "night", zoomSelect: "100" };
    assert.deepEqual(got, expected, stored);
  }
});

test("navigation shows each view with its breadcrumb", async (t) => {
  const studio = await TestServer.start(t, tempFolder(t, "tov-ui-"));
  const browser = await launchBrowser(t);
  const { page, open } = await openStudioPage(t, browser, studio.url);
  await open();
  const views = [
    ["library", "ARCHIVE LIBRARY", "原典ライブラリ"],
    ["characters", "URL DISCOVERY & SOURCES", "URL登録・自動走査"],
    ["collection", "COLLECTION ENGINE", "原典収集"],
    ["backups", "BACKUP & RESTORE", "バックアップ"],
    ["updates", "SOFTWARE UPDATES", "アップデート"],
    ["overview", "DASHBOARD", "ダッシュボード"],
  ];
  for (const [target, crumb, label] of views) {
    await page.click(`.nav-item[data-target="${target}"]`);
    assert.equal(await text(page, "#breadcrumb"), crumb);
    assert.equal((await text(page, `.nav-item[data-target="${target}"]`)).trim(), label);
    assert.equal(await page.locator(`.nav-item[aria-current="page"]`).getAttribute("data-target"), target);
    const shown = await page.locator("section.view:not([hidden])").evaluateAll((els) => els.map((e) => e.id));
    assert.deepEqual(shown, ["view-" + target]);
  }
  // An in-page link with data-target switches too.
  await page.click('#view-overview .link-button[data-target="backups"]');
  assert.equal(await text(page, "#breadcrumb"), "BACKUP & RESTORE");
});

test("API failures show the server's message as an error, never as success", async (t) => {
  const studio = await TestServer.start(t, tempFolder(t, "tov-ui-"));
  const browser = await launchBrowser(t);
  const { page, open } = await openStudioPage(t, browser, studio.url);
  await open();

  const toast = async () => ({
    text: await text(page, "#toast"),
    error: await page.locator("#toast").evaluate((el) => el.classList.contains("is-error") && !el.hidden),
  });
  // The server refuses the poll with its own message.
  await page.route("**/api/stats", (route) =>
    route.fulfill({ status: 403, contentType: "application/json", body: '{"error":"不正な操作トークンです"}' }),
  );
  await nextPoll(page);
  assert.deepEqual(await toast(), { text: "不正な操作トークンです", error: true });
  assert.equal(await text(page, "#top-stage"), "応答がありません");

  // An answer without an error text gets the generic one; markup stays text.
  await page.unroute("**/api/stats");
  const cases = [
    ["/api/nope", "POST", "操作に失敗しました"], // 405 without JSON
    ["/api/record?url=x", "GET", "原典JSONを先に読み込んでください"],
  ];
  for (const [path, method, message] of cases) {
    const got = await page.evaluate(
      async ([p, m]) => (await import("/ui/shell/api.js")).api(p, m).then(() => "success", (e) => e.message),
      [path, method],
    );
    assert.equal(got, message, path);
  }
  // A refused download shows the server's error and saves nothing.
  let downloads = 0;
  page.on("download", () => downloads++);
  assert.equal(await page.evaluate(async () => (await import("/ui/shell/api.js")).saveJSON("/api/record?url=x", "x.json")), false);
  assert.deepEqual(await toast(), { text: "原典JSONを先に読み込んでください", error: true });
  assert.equal(downloads, 0);

  await page.route("**/api/stats", (route) =>
    route.fulfill({ status: 500, contentType: "application/json", body: '{"error":"<b>壊れた</b>"}' }),
  );
  await nextPoll(page);
  assert.deepEqual(await toast(), { text: "<b>壊れた</b>", error: true });
  assert.equal(await page.locator("#toast b").count(), 0);
});

// Every visible text of the page whose contrast with what lies beneath it is
// below 4.5:1 (3:1 for large text). Disabled controls are exempt.
function lowContrastTexts() {
  const rgba = (c) => {
    const p = c.match(/[\d.]+/g).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
  const background = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      if (getComputedStyle(e).backgroundImage !== "none") return null; // a gradient: not measured here
      const c = rgba(getComputedStyle(e).backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] >= 1) break;
    }
    return layers.reduceRight((under, top) => over(top, under), [255, 255, 255, 1]);
  };
  const luminance = (c) =>
    [0, 1, 2].map((i) => {
      const v = c[i] / 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    }).reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
  const low = [];
  for (const el of document.querySelectorAll("body *")) {
    const own = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent.trim()).join("");
    if (!own || !el.getClientRects().length || el.closest(":disabled, [hidden], svg")) continue;
    const style = getComputedStyle(el);
    if (style.visibility !== "visible") continue;
    const bg = background(el);
    if (!bg) continue;
    const fg = over(rgba(style.color), bg);
    const [a, b] = [luminance(fg), luminance(bg)].sort((x, y) => y - x);
    const ratio = (a + 0.05) / (b + 0.05);
    const size = parseFloat(style.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
    if (ratio < (large ? 3 : 4.5)) low.push(`${el.id || el.className || el.tagName}: ${own.slice(0, 20)} ${ratio.toFixed(2)}`);
  }
  return low;
}

test("print reads at 4.5:1 or more in every theme", async (t) => {
  const studio = await TestServer.start(t, tempFolder(t, "tov-ui-"));
  await importDoc(studio, archiveDoc(30, 5), "doc.json");
  const browser = await launchBrowser(t);
  const { page, open } = await openStudioPage(t, browser, studio.url);
  await open();
  await page.click("#quality-run");
  await page.locator("#quality-items .quality-item").first().getByText("ライブラリで開く").click();
  await page.locator("#reader .line").first().waitFor();
  await page.click("#evidence summary");
  await page.click("#ev-search");
  await page.locator("#ev-lines .evidence-line").first().waitFor();
  await page.click("#display-toggle");
  const low = [];
  for (const theme of ["night", "light", "warm", "contrast"]) {
    await page.selectOption("#theme-select", theme);
    for (const view of ["overview", "library", "characters", "collection", "backups", "updates"]) {
      await page.evaluate(async (v) => (await import("/ui/shell/navigation.js")).showView(v), view);
      for (const line of await page.evaluate(lowContrastTexts)) low.push(`${theme}/${view}/${line}`);
    }
  }
  assert.deepEqual(low, [], low.join("\n"));
});

test("a disabled button drops the accent fill that marks the button to press", async (t) => {
  const studio = await TestServer.start(t, tempFolder(t, "tov-ui-"));
  const browser = await launchBrowser(t);
  const { page, open } = await openStudioPage(t, browser, studio.url);
  await open();
  await page.click('.nav-item[data-target="updates"]');
  const accentFilled = () =>
    page.evaluate(() => {
      const probe = document.createElement("span");
      probe.style.color = "var(--accent)";
      document.body.append(probe);
      const accent = getComputedStyle(probe).color;
      probe.remove();
      return getComputedStyle(document.getElementById("update-apply")).backgroundColor === accent;
    });
  for (const theme of ["night", "light"]) {
    await page.evaluate((v) => (document.documentElement.dataset.theme = v), theme);
    assert.equal(await page.isDisabled("#update-apply"), true);
    assert.equal(await accentFilled(), false, theme);
    await page.evaluate(() => (document.getElementById("update-apply").disabled = false));
    assert.equal(await accentFilled(), true, theme);
    await page.evaluate(() => (document.getElementById("update-apply").disabled = true));
  }
});
