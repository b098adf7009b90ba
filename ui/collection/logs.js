// The history panels of the collection run and the recheck: all lines, the
// latest ones, or only those worth attention.
import { $, fmt, paintList, setText } from "../shell/dom.js";
import { ISSUE_WORDS, ZERO_CONTROL_WORDS } from "../shell/server-texts.js";

const LOG_RECENT = 12;
const LOG_ISSUES = 25;

function isZeroControlLine(line) {
  return ZERO_CONTROL_WORDS.some((w) => line.includes(w));
}

// The lines a log panel shows in `mode`, with the empty text to show instead.
export function filteredLog(lines, mode) {
  const all = Array.isArray(lines) ? lines.map(String) : [];
  const zero = all.filter(isZeroControlLine).length;
  if (mode === "all") return { shown: all, total: all.length, zero, empty: "まだ記録がありません。" };
  if (mode === "recent") return { shown: all.slice(-LOG_RECENT), total: all.length, zero, empty: "まだ記録がありません。" };
  const issues = all.filter((l) => !isZeroControlLine(l) && ISSUE_WORDS.some((w) => l.includes(w)));
  return {
    shown: issues.slice(-LOG_ISSUES),
    total: all.length,
    zero,
    empty: "重大な差分・操作失敗は直近の履歴にありません。",
  };
}

export function paintLogPanels(s) {
  const run = filteredLog(s.run && s.run.history, $("run-log-mode").value);
  paintList("run-log", run.shown, run.empty);
  setText(
    "run-log-summary",
    "表示 " + fmt(Math.min(run.shown.length, LOG_ISSUES)) + "行／全 " + fmt(run.total) + "行" +
      (run.zero ? "・可視分岐0件 " + fmt(run.zero) + "行（詳細で確認）" : ""),
  );
  const rc = filteredLog(s.recheckRun && s.recheckRun.history, $("rc-log-mode").value);
  paintList("rc-log", rc.shown, rc.empty);
  const rcShown = $("rc-log-mode").value === "issues" ? Math.min(rc.shown.length, LOG_ISSUES) : rc.shown.length;
  setText("rc-log-summary", "表示 " + fmt(rcShown) + "行／全 " + fmt(rc.total) + "行");
}
