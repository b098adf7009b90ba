// The status poll: every few seconds the page asks the studio for its task
// records and repaints what depends on them.
import { api, toast } from "../shell/api.js";
import { $, setText } from "../shell/dom.js";
import { due, load, runSoon } from "../shell/loaders.js";
import { state } from "../shell/state.js";
import { noticeCompletedJobs } from "./completion-dialog.js";
import { updateControls } from "./controls.js";
import { paintStats } from "./live.js";

const POLL_MS = 2300;

// What each view paints from a poll's task records, in registration order.
const statsPainters = [];

// Registers `paint(s)` to run with every poll answer `s`.
export function onStats(paint) {
  statsPainters.push(paint);
}

export async function refresh() {
  if (state.exiting || state.polling) return;
  state.polling = true;
  try {
    const s = await api("/api/stats");
    if (state.exiting) return;
    const ranBefore = state.watch;
    paintStats(s);
    for (const paint of statsPainters) runSoon(paint, s);
    updateControls(s);
    noticeCompletedJobs(s);

    const scanEnded = !!(ranBefore && ranBefore.source && !(s.sourceRun && s.sourceRun.running));
    if (scanEnded || due("sourceSummary", 12000)) load("sourceSummary", s);
    if (state.view === "collection") {
      if (due("collectionCategories", 7500)) load("collectionCategories");
      if (!(s.recheckRun && s.recheckRun.running)) {
        if (due("recheckCounts", 8000)) load("recheckCounts");
        if (due("reviewPlan", 60000)) load("reviewPlan");
      }
    }
    if (state.view === "characters" && scanEnded) load("sourceList");
  } catch (err) {
    if (!state.exiting) {
      toast(err.message, true);
      $("live-chip").dataset.state = "offline";
      setText("top-stage", "応答がありません");
    }
  } finally {
    state.polling = false;
  }
}

export function startPolling() {
  refresh();
  state.pollTimer = setInterval(refresh, POLL_MS);
}
