// Ending the studio from the UI: tasks stopped with their history line, the
// app window closed while the browser's other windows stay, status 0.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import {
  BROWSER_WRAPPER,
  Studio,
  TITLE,
  TestServer,
  answerDialog,
  eventually,
  launchBrowser,
  nextPoll,
  openStudioPage,
  startXvfb,
  tempFolder,
  topLevelWindows,
} from "./helpers.mjs";

const CONFIRM = "Tolvaneを終了して専用ウィンドウを閉じますか？実行中の作業は安全に中断されます。";
const ACCEPTED =
  "終了指示を受け付けました。保存処理の完了後、Tolvane本体と専用ウィンドウを自動で閉じます。通常のブラウザータブで開いている場合、そのタブだけは手動で閉じてください。";
const CUT_OFF =
  "終了の通信が切断されました。アプリが終了済みの可能性があります。画面を閉じ、必要なら再起動して保存済み件数を確認してください。";

function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error("timed out: " + what)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

test("exit during a collection run stops it with its history line and ends with status 0", async (t) => {
  const folder = tempFolder(t, "tov-ui-");
  const studio = await TestServer.start(t, folder);
  // The played run saves nothing more once cancelled and ends when told.
  await studio.cmd("start", "collection", "goal=5", "done=2", "hold=1");
  const browser = await launchBrowser(t);
  const { page, open, dialogs } = await openStudioPage(t, browser, studio.url);
  const first = page.waitForResponse((r) => r.url().endsWith("/api/stats"));
  await open();
  await first;
  assert.equal(await page.locator("#live-stage").textContent(), "原典収集 2/5");

  let polls = 0;
  page.on("request", (r) => {
    if (r.url().endsWith("/api/stats")) polls++;
  });
  const exitAnswer = page.waitForResponse((r) => r.url().endsWith("/api/exit"));
  await page.click("#exit-button");
  await answerDialog(page, dialogs);
  assert.equal((await exitAnswer).status(), 200);
  assert.deepEqual(dialogs, [{ type: "ask", title: "終了", message: CONFIRM }]);
  await page.locator("#shutdown-notice").filter({ hasText: ACCEPTED }).waitFor();
  assert.equal(await page.locator("#exit-button").isDisabled(), true);

  // The run is asked to stop and says so in its history; the server keeps
  // answering while it winds down.
  const s = await studio.stats();
  assert.equal(s.closing, true);
  assert.equal(s.run.running, true);
  assert.match(s.run.history.at(-1), / 安全終了：収集停止を要求$/);
  const again = await studio.api("/api/exit", "POST");
  assert.equal(await again.text(), '{"stopping":true}\n');

  // The page stopped polling.
  await page.clock.runFor(10000);
  assert.equal(polls, 0);

  await studio.cmd("finish", "collection", "status=停止しました", "done=2");
  assert.deepEqual(await withTimeout(studio.exited, 20000, "studio exit"), { code: 0, signal: null });

  // The server is gone; a poll now fails silently.
  await page.evaluate(async () => (await import("/ui/status/poll.js")).refresh());
  assert.equal(await page.locator("#toast").isVisible(), false);
  assert.equal(polls, 0);

  const diag = readFileSync(join(folder, "diagnostics.jsonl"), "utf8").trim().split("\n").map((l) => JSON.parse(l));
  assert.ok(
    diag.some((e) => e.category === "collection" && e.message === "安全終了：収集停止を要求"),
    JSON.stringify(diag),
  );
});

test("a lost exit answer says the studio may already have ended", async (t) => {
  const studio = await TestServer.start(t, tempFolder(t, "tov-ui-"));
  const browser = await launchBrowser(t);
  const { page, open } = await openStudioPage(t, browser, studio.url);
  await open();
  await page.route("**/api/exit", (route) => route.abort("connectionreset"));
  await page.click("#exit-button");
  await answerDialog(page, []);
  await page.locator("#shutdown-notice").filter({ hasText: CUT_OFF }).waitFor();
  assert.equal(await page.locator("#shutdown-notice").getAttribute("data-tone"), "error");
  assert.equal(await page.locator("#toast").isVisible(), false);
});

test("exit closes the app window and leaves the browser's other window open", async (t) => {
  const display = await startXvfb(t);
  const folder = tempFolder(t, "tov-ui-");
  const studio = await Studio.start(t, ["-data", folder], { DISPLAY: display });

  const app = await eventually(
    async () => (await topLevelWindows(display)).find((w) => w.title === TITLE && w.pid > 0),
    "the app window",
  );
  // A second window of the same browser (same profile, so the running
  // browser opens it) with another title.
  const other = spawn(
    BROWSER_WRAPPER,
    [`--user-data-dir=${join(folder, "ui-browser-profile")}`, "--new-window", "data:text/html,<title>Other page</title>"],
    { stdio: "ignore", env: { ...process.env, DISPLAY: display } },
  );
  await new Promise((resolve) => other.on("exit", resolve));
  const second = await eventually(
    async () => (await topLevelWindows(display)).find((w) => w.title.startsWith("Other page")),
    "the second window",
  );
  assert.equal(second.pid, app.pid);

  const res = await studio.api("/api/exit", "POST");
  assert.equal(await res.text(), '{"message":"作業停止と保存完了を待って終了します","stopping":true}\n');
  assert.deepEqual(await withTimeout(studio.exited, 20000, "studio exit"), { code: 0, signal: null });

  await eventually(async () => !(await topLevelWindows(display)).some((w) => w.id === app.id), "the app window to close");
  const left = await topLevelWindows(display);
  assert.ok(left.some((w) => w.id === second.id), JSON.stringify(left));
  assert.doesNotThrow(() => process.kill(app.pid, 0), "the browser itself keeps running");
  assert.equal(studio.stderr, "");

  // The browser was started by the studio, in its process group.
  studio.kill();
  await eventually(() => {
    try {
      process.kill(app.pid, 0);
      return false;
    } catch (_) {
      return true;
    }
  }, "the browser to end");
});

test("without an app window exit writes no window message", async (t) => {
  const studio = await Studio.start(t, ["-data", tempFolder(t, "tov-ui-"), "-no-open"]);
  const res = await studio.api("/api/exit", "POST");
  assert.equal(res.status, 200);
  assert.deepEqual(await withTimeout(studio.exited, 20000, "studio exit"), { code: 0, signal: null });
  assert.equal(studio.stderr, "");
});
