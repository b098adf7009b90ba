// The collection view: the collection run, the workflow, the recheck, the
// single-page branch audit and the review tools.
import { $ } from "../shell/dom.js";
import { load, registerLoader } from "../shell/loaders.js";
import { state } from "../shell/state.js";
import { onStats } from "../status/poll.js";
import {
  loadBranchCandidates,
  loadCollectionCategories,
  loadRecheckCounts,
  paintCategoryPreview,
  post,
  resumeWorkflow,
  startBranchAudit,
  startCollection,
  startRecheck,
  startWorkflow,
} from "./commands.js";
import { paintLogPanels } from "./logs.js";
import {
  fillCompareBranches,
  filterComparison,
  loadCompareCandidates,
  loadDifferenceProfiles,
  loadReviewPlan,
  runComparison,
  setComparison,
} from "./review.js";
import { paintTaskPanels } from "./task-panels.js";

export function initCollection() {
  // Opening the view reloads these, in this order.
  registerLoader("collectionCategories", loadCollectionCategories, "collection");
  registerLoader("branchCandidates", loadBranchCandidates, "collection");
  registerLoader("recheckCounts", loadRecheckCounts, "collection");
  registerLoader("reviewPlan", loadReviewPlan, "collection");
  registerLoader("compareCandidates", loadCompareCandidates, "collection");
  registerLoader("differenceProfiles", loadDifferenceProfiles, "collection");
  registerLoader("comparison", runComparison);
  onStats((s) => {
    state.lastStats = s;
    paintTaskPanels(s);
  });
  onStats(paintLogPanels);

  fillCompareBranches();
  $("collect-kind").addEventListener("change", paintCategoryPreview);
  $("collect-start").addEventListener("click", startCollection);
  $("collect-stop").addEventListener("click", () => post("/api/stop", undefined, "停止を要求しました"));
  for (const id of ["run-log-mode", "rc-log-mode"]) {
    $(id).addEventListener("change", () => state.lastStats && paintLogPanels(state.lastStats));
  }
  $("wf-start").addEventListener("click", startWorkflow);
  $("wf-resume").addEventListener("click", resumeWorkflow);
  $("wf-stop").addEventListener("click", () => post("/api/workflow/stop", undefined, "連続実行の停止を要求しました"));
  for (const btn of document.querySelectorAll("[data-recheck-mode]")) {
    btn.addEventListener("click", () => startRecheck(btn.dataset.recheckMode));
  }
  $("rc-stop").addEventListener("click", () => post("/api/recheck/stop", undefined, "停止を要求しました"));
  $("branch-use").addEventListener("click", () => {
    if ($("branch-candidates").value) $("branch-url").value = $("branch-candidates").value;
  });
  $("branch-start").addEventListener("click", startBranchAudit);
  $("branch-stop").addEventListener("click", () => post("/api/branch-audit/stop", undefined, "停止を要求しました"));
  $("plan-mode").addEventListener("change", () => load("reviewPlan"));
  $("plan-run").addEventListener("click", () => load("reviewPlan"));
  $("diff-category").addEventListener("change", () => load("differenceProfiles"));
  $("diff-run").addEventListener("click", () => load("differenceProfiles"));
  $("compare-use").addEventListener("click", () => {
    if (!$("compare-candidates").value) return;
    const [url, branch] = JSON.parse($("compare-candidates").value);
    setComparison(url, branch);
  });
  $("compare-run").addEventListener("click", () => load("comparison"));
  $("compare-filter").addEventListener("change", filterComparison);
}
