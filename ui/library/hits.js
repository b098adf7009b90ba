// The search hits in the page open in the reader: a bar that counts them and
// steps to the previous and the next one (wrapping at either end), bringing
// the current hit into sight.
import { button, h } from "../shell/dom.js";

const CURRENT = "is-current-hit";

// A bar over `lines` (the hit lines, in reading order) titled by `label`,
// or null when there is no hit.
export function hitBar(lines, label) {
  if (!lines.length) return null;
  let current = 0;
  const count = h("span", "hit-count");
  const show = (next, scroll) => {
    lines[current].classList.remove(CURRENT);
    current = (next + lines.length) % lines.length;
    lines[current].classList.add(CURRENT);
    count.textContent = label + "一致 " + lines.length + "行中 " + (current + 1) + "行目";
    if (scroll) lines[current].scrollIntoView({ block: "center" });
  };
  show(0, false);
  const bar = h(
    "div",
    "hit-bar",
    count,
    button("← 前の一致", () => show(current - 1, true), "secondary-button hit-prev"),
    button("次の一致 →", () => show(current + 1, true), "secondary-button hit-next"),
  );
  bar.id = "reader-hits";
  return bar;
}

// What the bar says the hits are of: the phrase, the speaker, or both.
export function hitLabel(search) {
  const parts = [];
  if (search.speaker) parts.push("話者「" + search.speaker + "」");
  if (search.text) parts.push("「" + search.text + "」");
  return parts.join("・");
}
