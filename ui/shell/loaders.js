// Loaders of the data the views show, by name. Each view registers its own,
// once: a second registration under a name is a mistake and throws rather
// than silently replacing the first.
import { toast } from "./api.js";
import { state } from "./state.js";

const loaders = new Map(); // name → { fn, openedWith }

// Registers `fn` as the loader `name`; `openedWith` names the view whose
// opening reloads it (views reload in the order their loaders registered).
export function registerLoader(name, fn, openedWith = "") {
  if (loaders.has(name)) throw new Error("loader registered twice: " + name);
  loaders.set(name, { fn, openedWith });
}

// Runs `fn(...args)` after the current task's work; an error becomes a toast
// unless the studio is closing.
export function runSoon(fn, ...args) {
  return Promise.resolve()
    .then(() => fn(...args))
    .catch((err) => {
      if (!state.exiting) toast(err.message, true);
    });
}

export function load(name, ...args) {
  state.reloadedAt[name] = Date.now();
  const entry = loaders.get(name);
  if (!entry) return Promise.resolve();
  return runSoon(entry.fn, ...args);
}

// True when `ms` have passed since `name` was last loaded.
export function due(name, ms) {
  const last = state.reloadedAt[name] || 0;
  return Date.now() - last >= ms;
}

// Reloads what the view `view` shows when it opens.
export function loadView(view) {
  for (const [name, entry] of loaders) {
    if (entry.openedWith === view) load(name);
  }
}
