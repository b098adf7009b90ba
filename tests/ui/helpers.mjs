// Shared pieces of the UI tests: the studio processes, the browser, an X
// server of their own.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const HERE = dirname(fileURLToPath(import.meta.url));
export const CHROMIUM = process.env.TOV_TEST_CHROMIUM || "/usr/bin/chromium";
// Starts Chromium with --no-sandbox (tests run as root); the studio finds it
// through TOLVANE_BROWSER, so its own launch arguments stay as they are.
export const BROWSER_WRAPPER = join(HERE, "chromium-no-sandbox.sh");
// The build's version, which the banner and the page title carry.
export const VERSION = required("TOV_VERSION");
export const TITLE = `Tolvane Archive Studio v${VERSION} [UPDATE TEST]`;

function required(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set; run the UI tests through ctest`);
  return v;
}

export function tempFolder(t, prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  t.after(() => rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 }));
  return dir;
}

// Lines of a stream, handed out one at a time.
class LineQueue {
  constructor(stream) {
    this.lines = [];
    this.waiters = [];
    this.closed = false;
    const rl = createInterface({ input: stream });
    rl.on("line", (line) => {
      const w = this.waiters.shift();
      if (w) w.resolve(line);
      else this.lines.push(line);
    });
    rl.on("close", () => {
      this.closed = true;
      for (const w of this.waiters.splice(0)) w.reject(new Error("stream closed"));
    });
  }
  next() {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    if (this.closed) return Promise.reject(new Error("stream closed"));
    return new Promise((resolve, reject) => this.waiters.push({ resolve, reject }));
  }
}

// A started studio process: its address, token, output and exit.
class StudioProcess {
  constructor(child) {
    this.child = child;
    this.stdout = new LineQueue(child.stdout);
    this.stderr = "";
    child.stderr.on("data", (d) => (this.stderr += d));
    this.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  }
  async ready() {
    const banner = await this.stdout.next();
    const prefix = `Tolvane Archive Studio v${VERSION}: `;
    const m = banner.startsWith(prefix) && banner.slice(prefix.length).match(/^(http:\/\/127\.0\.0\.1:\d+\/)$/);
    if (!m) throw new Error("unexpected banner: " + banner);
    this.url = m[1];
    const page = await (await fetch(this.url)).text();
    this.token = page.match(/data-token="([0-9a-f]{48})"/)[1];
    return this;
  }
  api(path, method = "GET") {
    return fetch(new URL(path, this.url), { method, headers: { "X-Tov-Token": this.token } });
  }
  async stats() {
    return (await this.api("/api/stats")).json();
  }
  kill() {
    try {
      process.kill(-this.child.pid, "SIGKILL");
    } catch (_) {
      // already gone
    }
  }
}

// The in-process studio with task states driven by commands (see
// app/ui_test_server.cc).
export class TestServer extends StudioProcess {
  static async start(t, folder) {
    const child = spawn(required("TOV_UI_TEST_SERVER"), [folder, CHROMIUM], {
      stdio: ["pipe", "pipe", "pipe"],
      detached: true,
    });
    const s = new TestServer(child);
    t.after(() => s.kill());
    return s.ready();
  }
  // Sends one command; resolves once the server acknowledged it.
  async cmd(...words) {
    this.child.stdin.write(words.join("\t") + "\n");
    const answer = await this.stdout.next();
    if (answer !== "ok") throw new Error(`${words.join(" ")}: ${answer}`);
  }
}

// The program itself, as the operator starts it.
export class Studio extends StudioProcess {
  static async start(t, args, env = {}) {
    const child = spawn(required("TOV_STUDIO_BINARY"), args, {
      stdio: ["ignore", "pipe", "pipe"],
      detached: true, // its own process group: the app browser goes with it
      env: { ...process.env, TOLVANE_BROWSER: BROWSER_WRAPPER, ...env },
    });
    const s = new Studio(child);
    t.after(() => s.kill());
    return s.ready();
  }
}

export async function launchBrowser(t) {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ["--no-sandbox", "--lang=ja-JP"],
  });
  t.after(() => browser.close());
  return browser;
}

// A page on the studio with a controlled clock: the status poll runs only
// when the test advances time.
export async function openStudioPage(t, browser, url, { viewport = { width: 1400, height: 940 } } = {}) {
  const context = await browser.newContext({ viewport, locale: "ja-JP", timezoneId: "Asia/Tokyo" });
  t.after(() => context.close());
  const page = await context.newPage();
  const dialogs = [];
  page.on("dialog", (d) => {
    dialogs.push({ type: d.type(), message: d.message() });
    if (d.type() === "confirm") d.accept();
    else d.dismiss();
  });
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  // Content-Security-Policy refusals and failed loads arrive as console errors.
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
  // Page time stands still: the poll's timer fires only when a test runs the
  // clock forward.
  const now = Date.now();
  await page.clock.install({ time: now });
  await page.clock.pauseAt(now + 1000);
  // Loads the page and waits until its first poll has been painted.
  const open = async () => {
    await page.goto(url);
    await pollPainted(page);
  };
  return { page, context, dialogs, errors, open };
}

// Answers the page's own question dialog (shell/dialog.js) with the button
// `choice` ("ok" for a yes/no question; null cancels) and records it in
// `dialogs` as { type, title, message }. Returns the record.
export async function answerDialog(page, dialogs, choice = "ok") {
  const dialog = page.locator("#ask-dialog");
  await dialog.waitFor();
  const asked = {
    type: "ask",
    title: await page.locator("#ask-title").textContent(),
    message: (await page.locator("#ask-message p").allTextContents()).join("\n"),
  };
  dialogs.push(asked);
  await page.click(choice === null ? "#ask-cancel" : `#ask-dialog [data-choice="${choice}"]`);
  await dialog.waitFor({ state: "detached" });
  return asked;
}

// Waits until the page has painted the answer of a poll and none is running.
// The page state lives in a module: the test reaches the page's own instance
// by importing it in the page (its module map already holds it).
export async function pollPainted(page) {
  await page.evaluate(async () => {
    globalThis.pageState = (await import("/ui/shell/state.js")).state;
  });
  await page.waitForFunction(() => pageState.watch !== null && !pageState.polling);
}

// Lets the page's poll run once more and waits for its answer to be painted.
export async function nextPoll(page) {
  const answered = page.waitForResponse((r) => r.url().endsWith("/api/stats"));
  await page.clock.runFor(2300);
  await answered;
  await pollPainted(page);
}

// An X server of its own for a test.
export async function startXvfb(t) {
  const child = spawn("Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1600x1000x24"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  t.after(() => child.kill("SIGTERM"));
  const number = await new Promise((resolve, reject) => {
    let text = "";
    child.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(text.trim());
    });
    child.on("exit", () => reject(new Error("Xvfb ended before it was ready")));
  });
  return ":" + number;
}

// The top-level windows of a display: id, title and owning process.
export async function topLevelWindows(display) {
  const tree = await run("xwininfo", ["-root", "-children"], { DISPLAY: display });
  const windows = [];
  for (const m of tree.matchAll(/^\s+(0x[0-9a-f]+) "(.*)": /gm)) {
    const props = await run("xprop", ["-id", m[1], "_NET_WM_PID"], { DISPLAY: display }).catch(() => "");
    const pid = props.match(/= (\d+)/);
    windows.push({ id: m[1], title: m[2], pid: pid ? Number(pid[1]) : 0 });
  }
  return windows;
}

export function run(command, args, env = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env: { ...process.env, ...env } });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    child.on("error", reject);
    child.on("exit", (code) => (code === 0 ? resolve(out) : reject(new Error(`${command} exited ${code}`))));
  });
}

// Polls `check` until it returns a truthy value.
export async function eventually(check, what, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// A small valid archive document with `queue` entries, `done` of them collected.
export function archiveDoc(queue, done) {
  const url = (n) => `https://source.tolvane.example/jp/transcript/${n}`;
  const items = Array.from({ length: queue }, (_, i) => ({ title: `イベント ${i + 1}`, url: url(i + 1) }));
  const completed = items.slice(0, done).map((e) => e.url);
  const records = completed.map((u) => ({ url: u, jpLines: ["こんにちは"], branch: "表示中" }));
  return JSON.stringify({ queue: items, completed, records, characters: [{ key: "k", name: "花子" }] });
}

export async function importDoc(studio, doc, fileName) {
  const form = new FormData();
  form.append("file", new Blob([doc], { type: "application/json" }), fileName);
  const res = await fetch(new URL("/api/import", studio.url), {
    method: "POST",
    headers: { "X-Tov-Token": studio.token },
    body: form,
  });
  if (res.status !== 200) throw new Error("import failed: " + (await res.text()));
  return res.json();
}
