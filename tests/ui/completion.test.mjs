// The completion watch, its dialog and the live estimate, with task states
// played by the test server.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  TestServer,
  archiveDoc,
  importDoc,
  launchBrowser,
  nextPoll,
  openStudioPage,
  pollPainted,
  tempFolder,
} from "./helpers.mjs";

async function setUp(t) {
  const studio = await TestServer.start(t, tempFolder(t, "tov-ui-"));
  const browser = await launchBrowser(t);
  const session = await openStudioPage(t, browser, studio.url);
  return { studio, ...session };
}

async function loadPage(page, open) {
  const first = page.waitForResponse((r) => r.url().endsWith("/api/stats"));
  await open();
  await first;
}

const dialogShown = (page) => page.locator("#completion-backdrop").isVisible();

async function dialog(page) {
  return {
    tone: await page.locator("#completion-dialog").getAttribute("data-tone"),
    mark: await page.locator("#completion-mark").textContent(),
    title: await page.locator("#completion-title").textContent(),
    summary: await page.locator("#completion-summary").textContent(),
    note: await page.locator("#completion-note").innerText(),
  };
}

test("a finished collection run raises one dialog with the right tone", async (t) => {
  const { studio, page, open, dialogs, errors } = await setUp(t);
  await loadPage(page, open);
  const hostile = "安全停止：<img src=x onerror=alert(1)>";
  const cases = [
    {
      finish: ["status=正常終了", "done=3", "goal=3", "branchOutcomes=4"],
      tone: "success",
      mark: "✓",
      title: "原典収集が完了しました",
      summary: "保存 3 / 3件・分岐Outcome 4件",
    },
    {
      finish: ["status=収集終了・分岐要確認あり", "done=2", "goal=2", "branchReview=1"],
      tone: "review",
      mark: "!",
      title: "原典収集が完了・要確認あり",
    },
    { finish: ["status=停止しました", "done=1", "goal=3"], tone: "stopped", mark: "Ⅱ", title: "原典収集を途中停止しました" },
    {
      finish: [`status=${hostile}`, "done=1", "goal=3"],
      tone: "error",
      mark: "!",
      title: "原典収集が安全停止しました",
      reason: "終了理由：" + hostile,
    },
    // Counted to the goal but with a status that is not a success: not complete.
    { finish: ["status=正常終了", "done=2", "goal=3"], tone: "error", mark: "!", title: "原典収集が安全停止しました" },
  ];
  for (const c of cases) {
    await studio.cmd("start", "collection", "goal=3");
    await nextPoll(page);
    assert.equal(await dialogShown(page), false);
    await studio.cmd("finish", "collection", ...c.finish);
    await nextPoll(page);
    assert.equal(await dialogShown(page), true, c.title);
    const d = await dialog(page);
    assert.equal(d.tone, c.tone, c.title);
    assert.equal(d.mark, c.mark);
    assert.equal(d.title, c.title);
    if (c.summary) assert.equal(d.summary, c.summary);
    if (c.reason) assert.ok(d.note.startsWith(c.reason + "\n"), d.note);
    assert.equal(await page.locator("#latest-title").textContent(), c.title);
    assert.equal(await page.locator("#latest-result").getAttribute("data-tone"), c.tone);

    // One dialog per ending: once closed, later polls leave it closed.
    await page.click("#completion-close");
    await nextPoll(page);
    assert.equal(await dialogShown(page), false);
  }
  assert.equal(await page.locator("img").count(), 0);
  assert.deepEqual(dialogs, []);
  assert.deepEqual(errors, []);
});

test("tasks that ended before the page loaded raise no dialog", async (t) => {
  const { studio, page, open } = await setUp(t);
  await studio.cmd("start", "collection", "goal=2");
  await studio.cmd("finish", "collection", "status=正常終了", "done=2", "goal=2");
  await loadPage(page, open);
  await nextPoll(page);
  assert.equal(await dialogShown(page), false);
  assert.equal(await page.locator("#latest-result").isVisible(), false);

  // A workflow that finished earlier is shown in the banner only.
  await studio.cmd("start", "workflow");
  await studio.cmd(
    "finish",
    "workflow",
    "stage=完了",
    "status=完了",
    "collected=5",
    "collectGoal=5",
    "reviewed=20",
    "reviewGoal=20",
    "backupVerified=1",
    "finalBackupVerified=1",
    "startedAgo=3725",
  );
  await page.reload();
  await pollPainted(page);
  await nextPoll(page);
  assert.equal(await dialogShown(page), false);
  assert.equal(await page.locator("#latest-title").textContent(), "自動連続実行が完了しました");
  assert.equal(await page.locator("#latest-summary").textContent(), "収集 5件・再確認 20件・最終バックアップ 読戻し検証済み");

  // The banner's button reopens the result.
  await page.click("#latest-open");
  const pairs = await page.locator("#completion-pairs .pair").evaluateAll((els) =>
    els.map((e) => [e.querySelector("dt").textContent, e.querySelector("dd").textContent]),
  );
  assert.deepEqual(pairs, [
    ["新規収集", "5 / 5件"],
    ["統合再確認", "20 / 20件"],
    ["差分・要確認", "0件"],
    ["収集後バックアップ", "読戻し検証済み"],
    ["最終バックアップ", "読戻し検証済み"],
    ["所要時間", "1時間2分"],
  ]);
});

test("one dialog per poll, and none for tasks the workflow drives", async (t) => {
  const { studio, page, open } = await setUp(t);
  await loadPage(page, open);

  // Two tasks ending in the same poll: the collection run wins.
  await studio.cmd("start", "recheck", "goal=1");
  await studio.cmd("start", "collection", "goal=1");
  await nextPoll(page);
  await studio.cmd("finish", "recheck", "status=正常終了", "done=1", "goal=1");
  await studio.cmd("finish", "collection", "status=正常終了", "done=1", "goal=1");
  await nextPoll(page);
  assert.equal((await dialog(page)).title, "原典収集が完了しました");
  await page.keyboard.press("Escape");
  await nextPoll(page);
  assert.equal(await dialogShown(page), false);

  // The workflow's own collection ends quietly; the workflow's end speaks.
  await studio.cmd("start", "workflow");
  await studio.cmd("start", "collection", "goal=5");
  await nextPoll(page);
  assert.equal(await page.locator("#live-stage").textContent(), "連続実行：新規収集");
  await studio.cmd("finish", "collection", "status=正常終了", "done=5", "goal=5");
  await nextPoll(page);
  assert.equal(await dialogShown(page), false);
  await studio.cmd("finish", "workflow", "stage=完了", "status=完了", "backupVerified=1", "differences=2");
  await nextPoll(page);
  const d = await dialog(page);
  assert.equal(d.title, "自動連続実行が安全停止しました"); // final backup not verified
  assert.ok(d.note.startsWith("終了理由：完了\n"), d.note);
});

test("the dialog keeps focus inside, closes on Escape and opens the right panel", async (t) => {
  const { studio, page, open } = await setUp(t);
  await loadPage(page, open);
  const focused = () => page.evaluate(() => document.activeElement && document.activeElement.id);
  const finishOne = async (task, ...fields) => {
    await studio.cmd("start", task, "goal=1");
    await nextPoll(page);
    await studio.cmd("finish", task, ...fields);
    await nextPoll(page);
  };

  await page.focus("#display-toggle");
  await finishOne("recheck", "status=終了・要確認あり", "done=1", "goal=1", "differences=2");
  assert.equal((await dialog(page)).title, "原典再確認が完了・要確認あり");
  assert.equal(await focused(), "completion-close");
  const order = [];
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press("Tab");
    order.push(await focused());
  }
  assert.deepEqual(order, ["completion-open", "completion-close-x", "completion-close", "completion-open"]);
  await page.keyboard.press("Shift+Tab");
  assert.equal(await focused(), "completion-close");
  await page.keyboard.press("Escape");
  assert.equal(await dialogShown(page), false);
  assert.equal(await focused(), "display-toggle");

  // The third button: the recheck panel for a recheck, the sources view for a scan.
  await page.click("#latest-open");
  await page.click("#completion-open");
  assert.equal(await page.locator("#breadcrumb").textContent(), "COLLECTION ENGINE");
  const panel = await page.locator("#panel-recheck").boundingBox();
  assert.ok(panel && panel.y >= 0 && panel.y < 940, JSON.stringify(panel));
  await finishOne("source", "status=正常終了", "done=2", "goal=2", "minSeconds=30");
  assert.equal((await dialog(page)).summary, "走査ページ 2 / 2件・アクセス間隔 30秒");
  await page.click("#completion-close-x");
  await page.click('.nav-item[data-target="overview"]');
  await page.click("#latest-open");
  await page.click("#completion-open");
  assert.equal(await page.locator("#breadcrumb").textContent(), "URL DISCOVERY & SOURCES");

  await finishOne("branch", "status=全分岐を画面切替で機械確認", "expected=1,2", "captured=1,2");
  const d = await dialog(page);
  assert.equal(d.title, "個別分岐監査が完了しました");
  assert.equal(d.summary, "取得Outcome 2 / 2件・監査状態 全分岐を画面切替で機械確認");
});

test("the live stage and time estimate follow the running task", async (t) => {
  const { studio, page, open } = await setUp(t);
  await loadPage(page, open);
  await studio.cmd("start", "collection", "goal=10", "done=5", "startedAgo=100");
  await nextPoll(page);
  assert.equal(await page.locator("#live-stage").textContent(), "原典収集 5/10");
  assert.equal(await page.locator("#live-estimate").textContent(), "約2分（推定）");

  const t0 = Date.parse("2024-05-01T10:00:00Z");
  const cases = [
    [{ startedAt: "2024-05-01T10:00:00Z", done: 5, goal: 10 }, t0 + 2000, "速度を計測中"],
    [{ startedAt: "2024-05-01T10:00:00Z", done: 2, goal: 10 }, t0 + 60000, "速度を計測中"],
    [{ startedAt: "", done: 5, goal: 10 }, t0, "速度を計測中"],
    [{ startedAt: "2024-05-01T10:00:00Z", done: 3, goal: 3 }, t0 + 30000, "約0分（推定）"],
    [{ startedAt: "2024-05-01T10:00:00Z", done: 3, goal: 100 }, t0 + 120000, "約1時間5分（推定）"],
    [{ startedAt: "2024-05-01T10:00:00Z", done: 10, goal: 11 }, t0 + 61000, "約1分（推定）"],
    // 7,199 s rounds up to two whole hours, never to "1時間60分".
    [{ startedAt: "2024-05-01T10:00:00Z", done: 3, goal: 7202 }, t0 + 3000, "約2時間0分（推定）"],
  ];
  for (const [task, now, expected] of cases) {
    assert.equal(await page.evaluate(async ([x, n]) => (await import("/ui/status/live.js")).approximateRemaining(x, n), [task, now]), expected, JSON.stringify(task));
  }
  const stages = [
    [{ recheckRun: { running: true, done: 1, goal: 4 } }, "統合再確認 1/4"],
    [{ sourceRun: { running: true, done: 0, goal: 2 } }, "資料走査 0/2"],
    [{ workflow: { running: true, stage: "" }, recheckRun: { running: true } }, "連続実行：実行中"],
    [{}, "待機中"],
  ];
  for (const [s, stage] of stages) {
    assert.equal(await page.evaluate(async (x) => (await import("/ui/status/live.js")).liveProgressState(x).stage, s), stage);
  }
  assert.equal(await page.evaluate(async () => (await import("/ui/status/live.js")).liveProgressState({ workflow: { running: true } }).estimate), "現在の工程を実行中");
});

test("a real collection run that finishes raises the dialog once", async (t) => {
  const { studio, page, open, errors } = await setUp(t);
  await importDoc(studio, archiveDoc(2, 0), "queue.json");
  // The real run task drives a scripted browser; it saves the first page and
  // then holds in its pacing wait until released, so a poll sees it running.
  await studio.cmd("browser", "scripted", "pages=2");
  await loadPage(page, open);
  const res = await fetch(new URL("/api/start", studio.url), {
    method: "POST",
    headers: { "X-Tov-Token": studio.token, "Content-Type": "application/json" },
    body: JSON.stringify({ limit: 5, interval: 10, kind: "all", autoBranches: true }),
  });
  assert.equal(res.status, 200, await res.text());
  while ((await studio.stats()).run.done < 1) await new Promise((r) => setTimeout(r, 50));
  await nextPoll(page);
  assert.equal(await dialogShown(page), false);
  await studio.cmd("browser", "release");
  while ((await studio.stats()).run.running) await new Promise((r) => setTimeout(r, 50));
  await nextPoll(page);
  assert.equal(await dialogShown(page), true);
  const d = await dialog(page);
  assert.equal(d.tone, "success");
  assert.equal(d.title, "原典収集が完了しました");
  assert.equal(d.summary, "保存 2 / 2件・分岐Outcome 0件");
  const stats = await studio.stats();
  assert.equal(stats.run.status, "正常終了");
  assert.equal(stats.run.branchNoControls, 2);
  await page.click("#completion-close");
  await nextPoll(page);
  assert.equal(await dialogShown(page), false);
  assert.deepEqual(errors, []);
});
