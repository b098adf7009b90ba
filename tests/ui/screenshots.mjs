// Screenshots of the operator UI for a visual check (not a test):
//   TOV_UI_TEST_SERVER=build/app/tov_ui_test_server node tests/ui/screenshots.mjs <output folder>
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { TestServer, answerDialog, archiveDoc, importDoc, launchBrowser, nextPoll, openStudioPage, tempFolder } from "./helpers.mjs";

const out = process.argv[2];
if (!out) {
  console.error("usage: node screenshots.mjs <output folder>");
  process.exit(2);
}
mkdirSync(out, { recursive: true });

// The helpers expect a test context; this one cleans up at the end.
const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };

try {
  const studio = await TestServer.start(t, tempFolder(t, "tov-shots-"));
  const browser = await launchBrowser(t);
  const { page, open } = await openStudioPage(t, browser, studio.url);
  const shot = (name) => page.screenshot({ path: join(out, name + ".png") });

  await open();
  await shot("01-dashboard-empty-night");

  await importDoc(studio, archiveDoc(1284, 431), "tolvane-export-2024-05-01.json");
  await studio.cmd("start", "collection", "goal=50", "done=12", "startedAgo=260");
  await nextPoll(page);
  await shot("02-dashboard-running-night");

  await studio.cmd("finish", "collection", "status=収集終了・分岐要確認あり", "done=50", "goal=50", "branchOutcomes=38", "branchReview=2", "branchNoControls=5");
  await nextPoll(page);
  await shot("03-dialog-review");
  await page.keyboard.press("Escape");

  await studio.cmd("start", "recheck", "goal=20");
  await nextPoll(page);
  await studio.cmd("finish", "recheck", "status=安全停止：アクセス制限の画面を検出しました", "done=7", "goal=20", "differences=1", "errors=1");
  await nextPoll(page);
  await shot("04-dialog-error");
  await page.keyboard.press("Escape");

  await studio.cmd("start", "workflow");
  await nextPoll(page);
  await studio.cmd("finish", "workflow", "stage=完了", "status=完了", "collected=300", "collectGoal=300", "reviewed=20", "reviewGoal=20", "backupVerified=1", "finalBackupVerified=1", "startedAgo=9240");
  await nextPoll(page);
  await shot("05-dialog-workflow-success");
  await page.keyboard.press("Escape");
  await shot("06-dashboard-banner");

  await page.click("#display-toggle");
  await shot("07-display-panel");
  for (const theme of ["light", "warm", "contrast"]) {
    await page.selectOption("#theme-select", theme);
    await shot("08-theme-" + theme);
  }
  await page.selectOption("#theme-select", "night");
  for (const zoom of ["110", "120", "130"]) {
    await page.selectOption("#zoom-select", zoom);
    await shot("09-zoom-" + zoom);
  }
  await page.selectOption("#zoom-select", "100");
  await page.click("#display-toggle");

  await page.click("#quality-run");
  await page.locator("#quality-items .quality-item").first().waitFor();
  await page.locator("#view-overview .grid-two").first().screenshot({ path: join(out, "14-dashboard-quality-sources.png") });
  await page.click('.nav-item[data-target="library"]');
  await page.selectOption("#lib-sort", "url");
  await page.locator("#lib-results .result-item").filter({ hasText: "● 保存済" }).first().click();
  await page.locator("#reader .line").first().waitFor();
  await shot("15-view-library");
  await page.click('.nav-item[data-target="characters"]');
  await page.locator("#src-list").filter({ hasText: "一致する資料ページがありません" }).waitFor();
  await shot("16-view-sources");
  await page.click('.nav-item[data-target="collection"]');
  await shot("10-view-collection");
  await page.setViewportSize({ width: 1400, height: 3200 });
  await shot("10-view-collection-tall");
  await page.setViewportSize({ width: 1400, height: 940 });
  await page.click('.nav-item[data-target="backups"]');
  await page.click("#local-save");
  await page.locator("#local-result").filter({ hasText: "保存成功" }).waitFor();
  await shot("17-view-backups");
  await page.click('.nav-item[data-target="updates"]');
  await page.locator("#update-version").filter({ hasText: "v0" }).waitFor();
  await shot("18-view-updates");
  await page.click('.nav-item[data-target="overview"]');

  await page.route("**/api/stats", (route) =>
    route.fulfill({ status: 403, contentType: "application/json", body: '{"error":"不正な操作トークンです"}' }),
  );
  await nextPoll(page);
  await shot("11-error-toast");
  await page.unroute("**/api/stats");

  const small = await openStudioPage(t, browser, studio.url, { viewport: { width: 1024, height: 720 } });
  await small.open();
  await small.page.screenshot({ path: join(out, "13-small-window.png") });
  await page.click("#exit-button");
  await answerDialog(page, []);
  await page.locator("#shutdown-notice").waitFor();
  await page.waitForTimeout(300);
  await shot("12-exit-notice");

  console.log("screenshots in " + out);
} finally {
  for (const fn of cleanups.reverse()) await fn();
}
