// The live stage and its time estimate, and the figures every poll paints:
// the header's stage chip, the dashboard's counts and progress, the browser.
import { $, baseName, fmt, num, setText } from "../shell/dom.js";

export function approximateRemaining(task, nowMs = Date.now()) {
  const elapsed = (nowMs - Date.parse(task && task.startedAt)) / 1000;
  const done = num(task && task.done);
  const goal = num(task && task.goal);
  if (!Number.isFinite(elapsed) || elapsed < 3 || done < 3) return "速度を計測中";
  const left = Math.max(0, goal - done);
  const seconds = (left * elapsed) / Math.max(1, done);
  if (!Number.isFinite(seconds) || seconds < 0) return "算出待ち";
  // Rounded up to whole minutes first, so 7,199 s reads 2 hours, not "1時間60分".
  const totalMinutes = Math.ceil(seconds / 60);
  const hours = Math.floor(totalMinutes / 60);
  const minutes = totalMinutes - hours * 60;
  return "約" + (hours >= 1 ? hours + "時間" : "") + minutes + "分（推定）";
}

export function liveProgressState(s, nowMs = Date.now()) {
  const wf = s.workflow || {};
  const run = s.run || {};
  const recheck = s.recheckRun || {};
  if (wf.running) {
    let estimate = "現在の工程を実行中";
    if (run.running) estimate = approximateRemaining(run, nowMs);
    else if (recheck.running) estimate = approximateRemaining(recheck, nowMs);
    return { stage: "連続実行：" + (wf.stage || "実行中"), estimate };
  }
  const candidates = [
    [run, "原典収集"],
    [recheck, "統合再確認"],
    [s.sourceRun || {}, "資料走査"],
  ];
  for (const [task, label] of candidates) {
    if (task.running) {
      return {
        stage: label + " " + num(task.done) + "/" + num(task.goal),
        estimate: approximateRemaining(task, nowMs),
      };
    }
  }
  return { stage: "待機中", estimate: "—" };
}

export function paintStats(s) {
  const queue = num(s.queue);
  const done = num(s.done);
  setText("fig-queue", fmt(queue));
  setText("fig-done", fmt(done));
  setText("fig-pending", fmt(s.pending));
  setText("fig-records", fmt(s.records));
  setText("fact-people", fmt(s.people));
  setText("fact-source", s.source ? s.source : "未取込");
  setText("fact-sha", s.sha256 ? s.sha256 : "—");
  setText("fact-folder", s.dataDirectory ? s.dataDirectory : "—");
  const percent = queue > 0 ? Math.round((done / queue) * 1000) / 10 : 0;
  setText("progress-percent", percent + "%");
  $("progress-bar").style.width = percent + "%";
  $("progress-track").setAttribute("aria-valuenow", String(percent));
  setText("engine-name", s.engine ? baseName(s.engine) : "利用可能なブラウザーが見つかりません");
  $("engine-name").classList.toggle("is-missing", !s.engine);

  const live = liveProgressState(s);
  setText("live-stage", live.stage);
  setText("live-estimate", live.estimate);
  setText("top-stage", s.closing ? "終了処理中" : live.stage);
  const chip = $("live-chip");
  chip.dataset.state = s.closing ? "closing" : live.stage === "待機中" ? "idle" : "busy";
}
