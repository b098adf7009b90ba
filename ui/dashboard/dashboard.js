// The dashboard view: the quality check and the source summary. Its figures
// and live stage are painted by the status poll (status/live.js).
import { $ } from "../shell/dom.js";
import { load, registerLoader } from "../shell/loaders.js";
import { state } from "../shell/state.js";
import { onStats } from "../status/poll.js";
import { loadQuality, QUALITY_PAGE } from "./quality.js";
import { loadSourceSummary, paintScanLine } from "./source-summary.js";

export function initDashboard() {
  registerLoader("sourceSummary", loadSourceSummary);
  onStats((s) => paintScanLine(s && s.sourceRun));

  registerLoader("quality", loadQuality);
  $("quality-run").addEventListener("click", () => load("quality", 0));
  $("quality-grade").addEventListener("change", () => load("quality", 0));
  $("quality-next").addEventListener("click", () => load("quality", ((state.quality && state.quality.offset) || 0) + QUALITY_PAGE));
}
