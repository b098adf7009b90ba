// Small DOM and formatting helpers every view uses. Everything the server
// sends is shown as text (textContent), never parsed as markup: titles,
// statuses and errors may come from pages a stranger wrote.

export function $(id) {
  return document.getElementById(id);
}

export function setText(id, text) {
  const el = $(id);
  if (el) el.textContent = text == null ? "" : String(text);
}

// Makes an element; string children become text nodes, never markup.
export function h(tag, className, ...children) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  for (const child of children) {
    if (child == null) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

export function button(text, onClick, className = "secondary-button") {
  const b = h("button", className, text);
  b.type = "button";
  b.addEventListener("click", onClick);
  return b;
}

// Fills the list `id` with one item per line, or one muted item saying `empty`.
export function paintList(id, lines, empty) {
  $(id).replaceChildren(...(lines.length ? lines.map((l) => h("li", "", l)) : [h("li", "muted", empty)]));
}

export function onEnter(id, fn) {
  $(id).addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") {
      ev.preventDefault();
      fn();
    }
  });
}

export function num(v) {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
}

export function fmt(n) {
  return num(n).toLocaleString("ja-JP");
}

export function ratio(done, goal, unit) {
  return fmt(done) + " / " + fmt(goal) + (unit || "");
}

export function listLength(v) {
  return Array.isArray(v) ? v.length : 0;
}

export function outcomeList(list, none) {
  return Array.isArray(list) && list.length ? list.join("・") : none;
}

export function shortDate(t) {
  if (!t) return "—";
  const d = new Date(t);
  if (Number.isNaN(d.getTime())) return "—";
  return d.toLocaleString("ja-JP", {
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
  });
}

// The last component of a path with "/" or "\" separators.
export function baseName(path) {
  const parts = String(path || "").split(/[\\/]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : "";
}

// `path` with `params` as its query string.
export function query(path, params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) q.set(k, v == null ? "" : String(v));
  return path + "?" + q.toString();
}
