// Enabling rules: the server runs one browsing task at a time, and the
// buttons say so before the operator clicks. Controls carry data-rule.
import { $, num } from "../shell/dom.js";
import { COLLECTING } from "../shell/server-texts.js";
import { state } from "../shell/state.js";

// Which tasks run, from a poll answer.
export function runningSnapshot(s) {
  return {
    workflow: !!(s.workflow && s.workflow.running),
    collection: !!(s.run && s.run.running),
    recheck: !!(s.recheckRun && s.recheckRun.running),
    source: !!(s.sourceRun && s.sourceRun.running),
    branch: !!(s.branchRun && s.branchRun.running),
  };
}

const CONTROL_RULES = {
  "collection-start": (t) => t.collection || t.branch || t.source || t.recheck,
  "collection-stop": (t) => !t.collection,
  "recheck-start": (t) => t.recheck || t.collection || t.source || t.branch,
  "recheck-stop": (t) => !t.recheck,
  "branch-start": (t) => t.branch || t.collection || t.source || t.recheck,
  "branch-stop": (t) => !t.branch,
  "source-start": (t) => t.source || t.collection || t.branch || t.recheck,
  "source-stop": (t) => !t.source,
  "import": (t) => t.collection || t.source || t.recheck || t.branch,
  "merge": (t) => t.collection || t.source || t.recheck || t.branch,
  "workflow-start": (t, s) => t.workflow || t.collection || t.recheck || t.branch || t.source || !!s.closing,
  "workflow-stop": (t) => !t.workflow,
  "workflow-resume": (t, s) =>
    CONTROL_RULES["workflow-start"](t, s) || !(s.workflow && s.workflow.resumeAvailable),
};

// Controls that stay disabled while the workflow runs: it drives the
// collection and the recheck itself, and no other task may start beside it,
// not even during its backup stages, when none of its tasks runs.
const WORKFLOW_LOCKED = new Set([
  "collection-start",
  "collection-stop",
  "recheck-start",
  "recheck-stop",
  "branch-start",
  "branch-stop",
  "source-start",
  "import",
  "merge",
]);

// Controls that start something, which the server refuses while it closes.
const STARTS = new Set(["collection-start", "recheck-start", "branch-start", "source-start", "import", "merge"]);

export function updateControls(s) {
  const t = runningSnapshot(s);
  for (const el of document.querySelectorAll("[data-rule]")) {
    const rule = CONTROL_RULES[el.dataset.rule];
    if (!rule) continue;
    el.disabled = !!rule(t, s) || (t.workflow && WORKFLOW_LOCKED.has(el.dataset.rule)) ||
      (!!s.closing && STARTS.has(el.dataset.rule));
  }
  // A kind without pending pages has nothing to collect.
  const counts = state.categories && state.categories[$("collect-kind").value];
  if (counts && num(counts.pending) === 0 && !(s.run && s.run.status === COLLECTING)) $("collect-start").disabled = true;
}
