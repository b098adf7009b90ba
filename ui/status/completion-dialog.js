// The completion watch: a task that stopped running since the previous poll
// raises its result in a dialog and in the dashboard banner.
import { $, h, setText } from "../shell/dom.js";
import { showView } from "../shell/navigation.js";
import { WORKFLOW_OTHER_ARCHIVE } from "../shell/server-texts.js";
import { state } from "../shell/state.js";
import { completionResult } from "./completion-result.js";
import { runningSnapshot } from "./controls.js";

const TASK_ORDER = ["collection", "recheck", "source", "branch"];

// Compares this poll with the previous one; a task that stopped running
// since then raises its result. Tasks a workflow drives never raise their own.
export function noticeCompletedJobs(s) {
  const now = runningSnapshot(s);
  const before = state.watch;
  state.watch = now;
  if (!before) {
    const w = s.workflow || {};
    if (!w.running && w.startedAt && w.finishedAt && w.stage !== WORKFLOW_OTHER_ARCHIVE) {
      paintBanner(completionResult("workflow", s));
    }
    return null;
  }
  let finished = null;
  if (before.workflow && !now.workflow && s.workflow && s.workflow.finishedAt) {
    finished = "workflow";
  } else if (!before.workflow && !now.workflow) {
    finished = TASK_ORDER.find((k) => before[k] && !now[k]) || null;
  }
  if (finished) {
    const result = completionResult(finished, s);
    paintBanner(result);
    openCompletionDialog(result);
  }
  return finished;
}

function paintBanner(result) {
  state.lastResult = result;
  const banner = $("latest-result");
  banner.dataset.tone = result.tone;
  setText("latest-mark", result.mark);
  setText("latest-title", result.title);
  setText("latest-summary", result.summary);
  banner.hidden = false;
}

let dialogReturnFocus = null;

function dialogButtons() {
  return [$("completion-close-x"), $("completion-close"), $("completion-open")];
}

function openCompletionDialog(result) {
  const dialog = $("completion-dialog");
  dialog.dataset.tone = result.tone;
  setText("completion-mark", result.mark);
  setText("completion-title", result.title);
  setText("completion-summary", result.summary);
  const pairs = $("completion-pairs");
  pairs.replaceChildren(...result.pairs.map(([k, v]) => h("div", "pair", h("dt", "", k), h("dd", "", v))));
  const note = $("completion-note");
  note.replaceChildren(
    ...(result.reason ? [h("p", "modal-reason", result.reason)] : []),
    h("p", "", result.note),
  );
  $("completion-open").dataset.view = result.view;
  $("completion-open").dataset.panel = result.panel;
  const backdrop = $("completion-backdrop");
  if (backdrop.hidden) dialogReturnFocus = document.activeElement;
  // The page behind the dialog is out of reach until it closes.
  document.querySelector(".app").inert = true;
  backdrop.hidden = false;
  $("completion-close").focus();
}

function closeCompletionDialog() {
  const backdrop = $("completion-backdrop");
  if (backdrop.hidden) return;
  backdrop.hidden = true;
  document.querySelector(".app").inert = false;
  const back = dialogReturnFocus;
  dialogReturnFocus = null;
  if (back && typeof back.focus === "function" && document.contains(back)) back.focus();
}

function onDialogKey(ev) {
  if ($("completion-backdrop").hidden) return;
  if (ev.key === "Escape") {
    ev.preventDefault();
    closeCompletionDialog();
    return;
  }
  if (ev.key !== "Tab") return;
  const buttons = dialogButtons();
  const at = buttons.indexOf(document.activeElement);
  const step = ev.shiftKey ? -1 : 1;
  const next = at < 0 ? (ev.shiftKey ? buttons.length - 1 : 0) : (at + step + buttons.length) % buttons.length;
  ev.preventDefault();
  buttons[next].focus();
}

export function initCompletionDialog() {
  $("latest-open").addEventListener("click", () => {
    if (state.lastResult) openCompletionDialog(state.lastResult);
  });
  $("completion-close").addEventListener("click", closeCompletionDialog);
  $("completion-close-x").addEventListener("click", closeCompletionDialog);
  $("completion-open").addEventListener("click", () => {
    const { view, panel } = $("completion-open").dataset;
    closeCompletionDialog();
    showView(view, panel);
  });
  document.addEventListener("keydown", onDialogKey);
  $("completion-backdrop").addEventListener("click", (ev) => {
    if (ev.target === $("completion-backdrop")) closeCompletionDialog();
  });
}
