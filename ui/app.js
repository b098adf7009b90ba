// Operator UI shell: reads the operation token the server wrote into the page
// and polls the status summary. The full views replace this later.
"use strict";

const token = document.body.dataset.token || "";
const POLL_MS = 2300;

async function api(path, method = "GET") {
  const res = await fetch(path, { method, headers: { "X-Tov-Token": token } });
  let data = null;
  try {
    data = await res.json();
  } catch (_) {
    data = null;
  }
  if (!res.ok) {
    throw new Error((data && data.error) || "操作に失敗しました");
  }
  return data;
}

function fmt(n) {
  return Number(n || 0).toLocaleString("ja-JP");
}

function show(id, value) {
  const el = document.getElementById(id);
  if (el) el.textContent = fmt(value);
}

async function refresh() {
  const status = document.getElementById("status");
  try {
    const s = await api("/api/stats");
    show("fig-queue", s.queue);
    show("fig-done", s.done);
    show("fig-pending", s.pending);
    show("fig-records", s.records);
    status.textContent = s.active ? "保存データを表示しています" : "原典JSONはまだ取り込まれていません";
    status.classList.remove("error");
  } catch (err) {
    status.textContent = err.message;
    status.classList.add("error");
  }
}

refresh();
setInterval(refresh, POLL_MS);
