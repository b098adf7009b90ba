// Questions inside the page instead of the browser's own dialogs, whose
// buttons speak the browser's language. A question is a modal dialog:
// Enter answers with the focused button (the offered choice has the focus
// when it opens), Escape cancels, Tab stays among the dialog's buttons, and
// the focus goes back to where it was when the dialog closes.
import { h } from "./dom.js";

let current = null; // { backdrop, buttons, returnFocus, resolve }

// Asks `message` (a text; "\n" starts a new paragraph) with the choices
// [{ value, label, primary }] and a cancel button. Resolves to the value of
// the chosen button, or null when cancelled.
export function ask({ title = "確認", message = "", choices, cancelLabel = "キャンセル" }) {
  if (current) finish(null);
  return new Promise((resolve) => {
    const cancel = choiceButton(cancelLabel, "secondary-button", null);
    cancel.id = "ask-cancel";
    const offered = choices.map((c) => {
      const b = choiceButton(c.label, c.primary ? "primary-button" : "secondary-button", c.value);
      b.dataset.choice = c.value;
      return b;
    });
    const dialog = h(
      "div",
      "modal ask-dialog",
      h("h2", "modal-title", title),
      h("div", "ask-message", ...String(message).split("\n").map((line) => h("p", "", line))),
      h("div", "modal-actions", cancel, ...offered),
    );
    dialog.id = "ask-dialog";
    dialog.setAttribute("role", "alertdialog");
    dialog.setAttribute("aria-modal", "true");
    dialog.firstChild.id = "ask-title";
    dialog.children[1].id = "ask-message";
    dialog.setAttribute("aria-labelledby", "ask-title");
    dialog.setAttribute("aria-describedby", "ask-message");
    const backdrop = h("div", "modal-backdrop", dialog);
    backdrop.id = "ask-backdrop";
    current = { backdrop, buttons: [cancel, ...offered], returnFocus: document.activeElement, resolve };
    document.body.append(backdrop);
    // The page behind is out of reach while the question is open.
    setPageInert(true);
    (offered.find((b) => b.classList.contains("primary-button")) || offered[0] || cancel).focus();
  });
}

// A yes/no question: true when the operator chose `ok`.
export async function confirmDialog(message, { title = "確認", ok = "実行する", cancel = "キャンセル" } = {}) {
  return (await ask({ title, message, choices: [{ value: "ok", label: ok, primary: true }], cancelLabel: cancel })) === "ok";
}

function choiceButton(label, className, value) {
  const b = h("button", className, label);
  b.type = "button";
  b.addEventListener("click", () => finish(value));
  return b;
}

function setPageInert(inert) {
  const app = document.querySelector(".app");
  // The completion dialog keeps the page inert while it is open.
  const completion = document.getElementById("completion-backdrop");
  if (app) app.inert = inert || !!(completion && !completion.hidden);
}

function finish(value) {
  if (!current) return;
  const { backdrop, returnFocus, resolve } = current;
  current = null;
  backdrop.remove();
  setPageInert(false);
  if (returnFocus && typeof returnFocus.focus === "function" && document.contains(returnFocus)) returnFocus.focus();
  resolve(value);
}

function onKey(ev) {
  if (!current) return;
  if (ev.key === "Escape") {
    ev.preventDefault();
    ev.stopImmediatePropagation();
    finish(null);
    return;
  }
  if (ev.key !== "Tab") return;
  const { buttons } = current;
  const at = buttons.indexOf(document.activeElement);
  const step = ev.shiftKey ? -1 : 1;
  ev.preventDefault();
  buttons[at < 0 ? 0 : (at + step + buttons.length) % buttons.length].focus();
}

document.addEventListener("keydown", onKey, true);
