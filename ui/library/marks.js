// Marks where search terms occur in a text. A term is found the way the
// server's search finds it: both sides lower-cased, as a plain substring.
import { h } from "../shell/dom.js";

// The lower-cased text and, for each of its code units, the span of the
// original text it came from (lower-casing may change a text's length).
function lowered(text) {
  let lower = "";
  const from = [];
  const to = [];
  let at = 0;
  for (const ch of text) {
    const l = ch.toLowerCase();
    for (let i = 0; i < l.length; i++) {
      from.push(at);
      to.push(at + ch.length);
    }
    lower += l;
    at += ch.length;
  }
  return { lower, from, to };
}

// The [start, end) spans of `term` in `text`, in order, not overlapping.
export function termSpans(text, term) {
  const needle = String(term || "").toLowerCase();
  if (!needle || !text) return [];
  const { lower, from, to } = lowered(String(text));
  const spans = [];
  for (let i = lower.indexOf(needle); i >= 0; i = lower.indexOf(needle, i + needle.length)) {
    spans.push([from[i], to[i + needle.length - 1]]);
  }
  return spans;
}

export function containsTerm(text, term) {
  return termSpans(text, term).length > 0;
}

// The text as nodes, each occurrence of any of `terms` in a <mark>.
export function markedText(text, terms) {
  const s = String(text == null ? "" : text);
  const spans = terms.flatMap((term) => termSpans(s, term)).sort((a, b) => a[0] - b[0]);
  const nodes = [];
  let at = 0;
  for (const [start, end] of spans) {
    if (start < at) continue; // overlaps a span already marked
    if (start > at) nodes.push(s.slice(at, start));
    nodes.push(h("mark", "", s.slice(start, end)));
    at = end;
  }
  if (at < s.length) nodes.push(s.slice(at));
  return nodes;
}
