// Screenshots of the snapshots list and the verified backups list with a
// fixity result, in the night and light themes (not a test):
//   TOV_UI_TEST_SERVER=build/app/tov_ui_test_server TOV_VERSION=<v> node tests/ui/screenshots-safekeeping.mjs <folder>
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { TestServer, answerDialog, archiveDoc, importDoc, launchBrowser, openStudioPage, tempFolder } from "./helpers.mjs";

const out = process.argv[2];
if (!out) {
  console.error("usage: node screenshots-safekeeping.mjs <output folder>");
  process.exit(2);
}
mkdirSync(out, { recursive: true });

const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };

try {
  const folder = tempFolder(t, "tov-shots-");
  const studio = await TestServer.start(t, folder);
  await importDoc(studio, archiveDoc(1284, 431), "tolvane-export-2024-05-01.json");
  await importDoc(studio, archiveDoc(1290, 452), "tolvane-export-2024-05-08.json");
  const browser = await launchBrowser(t);
  const { page, open } = await openStudioPage(t, browser, studio.url, { viewport: { width: 1400, height: 1300 } });
  await open();
  await page.click('.nav-item[data-target="backups"]');
  for (let i = 0; i < 2; i++) {
    await page.click("#local-save");
    await page.locator("#backup-list li[data-name]").nth(i).waitFor();
  }
  const older = await page.locator("#backup-list li[data-name]").nth(1).getAttribute("data-name");
  const file = join(folder, "verified-backups", older);
  writeFileSync(file, readFileSync(file, "utf8").replace("イベント 1", "イベント 7"));
  await page.click("#backup-check-all");
  await page.locator("#backup-check-summary").filter({ hasText: "問題あり" }).waitFor();

  // A refused switch, so its message shows in the snapshots card.
  const other = page.locator("#snapshot-list li[data-name]:not(.is-active) button").first();
  const otherName = await page.locator("#snapshot-list li[data-name]:not(.is-active)").first().getAttribute("data-name");
  writeFileSync(join(folder, otherName + ".json"), readFileSync(join(folder, otherName + ".json"), "utf8").replace("イベント 2", "イベント 9"));
  await other.click();
  await answerDialog(page, [], "ok");
  await page.locator("#snapshot-result.is-error").waitFor();

  // The page's clock stands still, so toasts would never leave the pictures.
  await page.evaluate(() => (document.getElementById("toast").hidden = true));
  for (const theme of ["night", "light"]) {
    await page.evaluate((th) => document.documentElement.setAttribute("data-theme", th), theme);
    await page.locator("#panel-backup-list").screenshot({ path: join(out, `20-backups-fixity-${theme}.png`) });
    await page.locator("#panel-snapshots").screenshot({ path: join(out, `21-snapshots-${theme}.png`) });
  }
  // The question before an import that replaces the archive.
  await page.setInputFiles("#import-file", {
    name: "tolvane-export-2024-05-15.json",
    mimeType: "application/json",
    buffer: Buffer.from(archiveDoc(3, 1)),
  });
  await page.click("#import-run");
  await page.locator("#ask-dialog").waitFor();
  await page.evaluate(() => (document.getElementById("toast").hidden = true));
  for (const theme of ["night", "light"]) {
    await page.evaluate((th) => document.documentElement.setAttribute("data-theme", th), theme);
    await page.screenshot({ path: join(out, `22-import-question-${theme}.png`) });
  }
} finally {
  for (const fn of cleanups.reverse()) await fn();
}
