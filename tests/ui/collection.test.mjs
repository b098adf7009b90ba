// The collection view in real Chromium: the task panels, the review tools and
// the enabling rules, against the studio's own routes.
import assert from "node:assert/strict";
import { test } from "node:test";
import { TestServer, answerDialog, importDoc, launchBrowser, nextPoll, openStudioPage, tempFolder } from "./helpers.mjs";

const ORIGIN = "https://source.tolvane.example";
const url = (n) => `${ORIGIN}/jp/transcript/${n}`;
const text = (page, selector) => page.locator(selector).textContent();

// Three pages; the first is saved with its initial display and three outcomes.
function collectionDoc() {
  const queue = [1, 2, 3].map((n) => ({ title: `イベント 0${n}`, url: url(n) }));
  const records = ["表示中", "結果1", "結果2", "結果3"].map((branch) => ({
    url: url(1),
    event: "イベント 01",
    branch,
    jpLines: ["はじめ", branch],
  }));
  return JSON.stringify({ queue, completed: [url(1)], records, characters: [] });
}

async function openCollection(t) {
  const studio = await TestServer.start(t, tempFolder(t, "tov-ui-"));
  await importDoc(studio, collectionDoc(), "doc.json");
  const browser = await launchBrowser(t);
  const view = await openStudioPage(t, browser, studio.url);
  await view.open();
  const loaded = ["collection-categories", "branch-audit/candidates", "recheck/counts", "review/plan", "review/differences", "review/compare-candidates"]
    .map((p) => view.page.waitForResponse((r) => r.url().includes("/api/" + p)));
  await view.page.click('.nav-item[data-target="collection"]');
  await Promise.all(loaded);
  return { studio, ...view };
}

test("the collection view shows the routes' data: categories, candidates, counts, plan and comparison", async (t) => {
  const { page, errors } = await openCollection(t);
  assert.equal(await text(page, "#breadcrumb"), "COLLECTION ENGINE");
  await page.locator("#collect-preview").filter({ hasText: "すべて：未収集 2件／全 3件" }).waitFor();
  assert.equal(await page.isDisabled("#collect-start"), false);
  // A kind without pending pages cannot be started.
  await page.selectOption("#collect-kind", "support");
  assert.match(await text(page, "#collect-preview"), /^サポートカード：未収集 0件／全 0件/);
  assert.equal(await page.isDisabled("#collect-start"), true);

  assert.equal(await text(page, "#branch-candidates option"), "3分岐｜人物不明｜イベント 01");
  assert.match(await text(page, "#branch-candidates-note"), /^候補 1件。/);
  await page.click("#branch-use");
  assert.equal(await page.inputValue("#branch-url"), url(1));
  assert.match(await text(page, "#rc-combined"), /^\d+件$/);
  assert.equal(
    await text(page, "#plan-coverage"),
    "可視分岐を取得済み 0・分岐取得済み・本文差分あり 0・結果ボタン0件・未検証 0・結果ボタン1件・未検証 0・操作・表示の確認が必要 0・可視分岐は未確認 1",
  );
  assert.match(await text(page, "#diff-summary"), /^選択肢だけ 0・会話・地の文等 0・複合差分 0・一致 0・比較元なし 0・長文・保留 0（該当 0件・表示 0件）/);
  assert.match(await text(page, "#plan-note"), /^未確認候補 \d+件のうち \d+件を表示。同じ順序で一括再確認の対象を選びます。/);

  // No observation yet: only the note, no rows.
  await page.fill("#compare-url", url(1));
  await page.selectOption("#compare-branch", "結果2");
  await page.click("#compare-run");
  await page.locator("#compare-summary").filter({ hasText: "再確認時の本文観測記録がまだありません。原文は保持しています。" }).waitFor();
  assert.equal(await page.locator("#compare-rows .compare-row").count(), 0);

  // A ready comparison: two columns with type tags; the filter only hides rows.
  await page.route("**/api/review/compare?*", (route) =>
    route.fulfill({
      contentType: "application/json",
      body: JSON.stringify({
        url: url(1), branch: "結果2", status: "ready", oldLines: 3, newLines: 3, differentRows: 2, choiceChangeRows: 1,
        truncated: true, note: "注記",
        rows: [
          { kind: "same", previous: "はじめ", current: "はじめ", oldType: "dialogue", newType: "dialogue" },
          { kind: "removed", previous: "<b>古い</b>", oldType: "choice" },
          { kind: "added", current: "新しい", newType: "monologue" },
        ],
      }),
    }),
  );
  await page.click("#compare-run");
  await page.locator("#compare-summary").filter({ hasText: "｜各350行まで表示" }).waitFor();
  assert.equal(await text(page, "#compare-summary"), "旧 3行・新 3行・差分 2行・選択肢の変化 1行｜各350行まで表示。注記");
  const visible = () => page.locator("#compare-rows .compare-row:not(.compare-head):visible").allTextContents();
  assert.deepEqual(await visible(), ["選択肢候補<b>古い</b>", "モノローグ新しい"]);
  await page.selectOption("#compare-filter", "choices");
  assert.deepEqual(await visible(), ["選択肢候補<b>古い</b>"]);
  await page.selectOption("#compare-filter", "all");
  assert.deepEqual(await visible(), ["会話はじめ会話はじめ", "選択肢候補<b>古い</b>", "モノローグ新しい"]);
  assert.deepEqual(errors, []);
});

test("the controls post their bodies, show refusals and follow the running tasks", async (t) => {
  const { studio, page, dialogs } = await openCollection(t);
  const posts = [];
  for (const path of ["start", "recheck/start", "workflow/start", "branch-audit/start"]) {
    await page.route("**/api/" + path, (route) => {
      posts.push([path, JSON.parse(route.request().postData())]);
      route.fulfill({ status: 409, contentType: "application/json", body: JSON.stringify({ error: "拒否：" + path }) });
    });
  }
  await page.selectOption("#collect-limit", "5");
  await page.selectOption("#collect-interval", "20");
  await page.uncheck("#collect-branches");
  await page.click("#collect-start");
  await answerDialog(page, dialogs);
  await page.locator("#toast.is-error").filter({ hasText: "拒否：start" }).waitFor();
  assert.deepEqual(posts.at(-1), ["start", { limit: 5, interval: 20, kind: "all", autoBranches: false }]);
  assert.match(dialogs.at(-1).message, /分類：すべて\n件数：5件\n間隔：20秒\n可視分岐の自動取得：無効/);

  await page.selectOption("#rc-limit", "10");
  await page.click('[data-recheck-mode="branch"]');
  await answerDialog(page, dialogs);
  await page.locator("#toast.is-error").filter({ hasText: "拒否：recheck/start" }).waitFor();
  assert.deepEqual(posts.at(-1), ["recheck/start", { mode: "branch", limit: 10, interval: 20 }]);

  await page.click("#wf-start");
  await answerDialog(page, dialogs);
  await page.locator("#toast.is-error").filter({ hasText: "拒否：workflow/start" }).waitFor();
  assert.deepEqual(posts.at(-1), ["workflow/start", {
    collectLimit: 500, collectInterval: 10, kind: "all", autoBranches: true, recheckMode: "combined", recheckLimit: 20, recheckInterval: 20,
  }]);

  // A URL that is not a transcript page is refused before anything is sent.
  await page.fill("#branch-url", `${ORIGIN}/jp/character/4`);
  await page.click("#branch-start");
  await page.locator("#toast.is-error").filter({ hasText: "収集済みの原典本文URLを指定してください" }).waitFor();
  assert.equal(posts.length, 3);

  // Automatic branches off read "無効"; while the workflow runs the task
  // controls are locked and only its stop is enabled.
  await studio.cmd("start", "collection", "goal=4", "autoBranches=0");
  await studio.cmd("set", "collection", "done=1", "status=収集中");
  await nextPoll(page);
  assert.equal(await text(page, "#run-branches"), "無効");
  assert.equal(await text(page, "#run-progress"), "1 / 4");
  assert.equal(await page.isDisabled("#collect-start"), true);
  assert.equal(await page.isDisabled("#collect-stop"), false);
  await studio.cmd("finish", "collection", "status=停止しました");
  await page.keyboard.press("Escape");
  await studio.cmd("start", "workflow");
  await nextPoll(page);
  for (const id of ["#collect-start", "#collect-stop", "#rc-stop", "#branch-start", "#branch-stop", "#wf-start", "#wf-resume"]) {
    assert.equal(await page.isDisabled(id), true, id);
  }
  assert.equal(await page.isDisabled('[data-recheck-mode="text"]'), true);
  assert.equal(await page.isDisabled("#wf-stop"), false);
  assert.equal(await text(page, "#wf-stage"), "新規収集");

  // Zero-control lines are counted but not shown as issues.
  const log = await page.evaluate(async () => {
    const { filteredLog } = await import("/ui/collection/logs.js");
    const lines = ["10:00 可視分岐0件のため未検証", "10:01 可視Outcomeが見つかりません"];
    return [filteredLog(lines, "issues"), filteredLog(lines, "recent").shown.length];
  });
  assert.deepEqual(log, [{ shown: [], total: 2, zero: 2, empty: "重大な差分・操作失敗は直近の履歴にありません。" }, 2]);
});

test("starts are disabled whenever the server would refuse them", async (t) => {
  const { studio, page } = await openCollection(t);
  const starts = ["#scan-start", '[data-auto-scan="support"]', '[data-auto-scan="materials"]', "#collect-start",
    '[data-recheck-mode="combined"]', "#branch-start", "#import-run", "#merge-run", "#wf-start"];
  const enabled = async () => {
    const out = [];
    for (const s of starts) if (!(await page.isDisabled(s))) out.push(s);
    return out;
  };
  assert.deepEqual(await enabled(), starts);

  // While the studio closes every start is refused.
  await page.route("**/api/stats", async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, json: { ...(await response.json()), closing: true } });
  });
  await nextPoll(page);
  assert.deepEqual(await enabled(), []);
  await page.unroute("**/api/stats");
  await nextPoll(page);
  assert.deepEqual(await enabled(), starts);

  // The workflow's backup stage runs no task of its own, yet the workflow holds
  // the one-task rule: nothing else may start.
  await studio.cmd("start", "workflow", "stage=バックアップ検証");
  await nextPoll(page);
  assert.deepEqual(await enabled(), []);
});

test("only a transcript page of the source itself is sent for auditing", async (t) => {
  const { page, dialogs } = await openCollection(t);
  const posts = [];
  await page.route("**/api/branch-audit/start", (route) => {
    posts.push(JSON.parse(route.request().postData()));
    route.fulfill({ contentType: "application/json", body: JSON.stringify({ started: true }) });
  });
  for (const foreign of ["https://evil.example/jp/transcript/1", `${ORIGIN}.evil.example/jp/transcript/1`, "http://source.tolvane.example/jp/transcript/1"]) {
    await page.fill("#branch-url", foreign);
    await page.click("#branch-start");
    await page.locator("#toast.is-error").filter({ hasText: "収集済みの原典本文URLを指定してください" }).waitFor();
    await page.evaluate(() => (document.getElementById("toast").hidden = true));
  }
  assert.deepEqual(posts, []);
  await page.fill("#branch-url", ` ${url(1)}/ `);
  await page.click("#branch-start");
  await answerDialog(page, dialogs);
  await page.locator("#toast").filter({ hasText: "分岐監査を開始しました" }).waitFor();
  assert.deepEqual(posts, [{ url: `${url(1)}/` }]);
});
