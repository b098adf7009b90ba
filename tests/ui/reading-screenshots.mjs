// Screenshots of the first start and of a search with its hits marked, in the
// night and light themes (not a test):
//   TOV_UI_TEST_SERVER=build/app/tov_ui_test_server TOV_VERSION=<version> \
//     node tests/ui/reading-screenshots.mjs docs/screenshots
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { TestServer, importDoc, launchBrowser, openStudioPage, tempFolder } from "./helpers.mjs";

const out = process.argv[2];
if (!out) {
  console.error("usage: node reading-screenshots.mjs <output folder>");
  process.exit(2);
}
mkdirSync(out, { recursive: true });

// The helpers expect a test context; this one cleans up at the end.
const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };

const ORIGIN = "https://source.tolvane.example";
const url = (n) => `${ORIGIN}/jp/transcript/${n}`;

// A handful of saved pages whose lines talk about the sea.
function seaDoc() {
  const titles = ["海辺の約束", "夏の終わりに", "灯台守の話", "港町の朝", "潮風のメロディ", "星降る夜"];
  const queue = titles.map((title, i) => ({ title, url: url(101 + i) }));
  const say = (speaker, text) => ({ speaker, text, type: "dialogue", confidence: "近傍候補・未監査" });
  const lines = [
    say("ミナト", "今日は海がきれいだね。"),
    say("アオイ", "うん、風も気持ちいい。"),
    say("ミナト", "あの灯台まで歩いてみようか。"),
    { text: "一緒に行く", type: "choice", confidence: "画面由来" },
    say("アオイ", "海の向こうに、昔住んでいた町があるんだ。"),
    say("ミナト", "いつか船で渡ってみたいな。"),
    say("アオイ", "約束だよ。夏が終わる前に、もう一度この海に来よう。"),
    say("ミナト", "ああ、約束する。"),
  ];
  const records = queue.slice(0, 4).map((q, i) => ({
    url: q.url,
    event: q.title,
    branch: "表示中",
    jpLines: lines.map((l) => l.text),
    utterances: i === 0 ? lines : lines.slice(0, 3 + i),
  }));
  return JSON.stringify({
    queue,
    completed: records.map((r) => r.url),
    records,
    characters: [{ key: "k1", name: "ミナト" }, { key: "k2", name: "アオイ" }],
    eventOwners: { [url(101)]: ["k1", "k2"], [url(102)]: ["k2"] },
  });
}

async function setTheme(page, theme) {
  await page.evaluate((v) => localStorage.setItem("tov-studio-ui-v2", JSON.stringify({ theme: v, zoom: 100 })), theme);
}

try {
  const browser = await launchBrowser(t);
  for (const theme of ["night", "light"]) {
    const studio = await TestServer.start(t, tempFolder(t, "tov-shots-"));
    const { page, open } = await openStudioPage(t, browser, studio.url, { viewport: { width: 1700, height: 1000 } });
    await open();
    await setTheme(page, theme);
    await open();
    await page.screenshot({ path: join(out, `first-start-${theme}.png`) });

    await importDoc(studio, seaDoc(), "tolvane-export-2024-08-01.json");
    await page.click('.nav-item[data-target="library"]');
    await page.fill("#lib-text", "海");
    await page.press("#lib-text", "Enter");
    await page.locator("#lib-results .result-preview mark").first().waitFor();
    await page.locator("#lib-results .result-item").first().click();
    await page.locator("#reader-hits").waitFor();
    await page.click("#evidence summary");
    await page.fill("#ev-text", "海");
    await page.press("#ev-text", "Enter");
    await page.locator("#ev-lines mark").first().waitFor();
    await page.click("#reader-hits .hit-next");
    await page.screenshot({ path: join(out, `marked-search-${theme}.png`) });
  }
  console.log("screenshots in " + out);
} finally {
  for (const fn of cleanups.reverse()) await fn();
}
