#include "app/exit.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "app/console_log.h"
#include "app/server.h"

namespace tov {
namespace {

// Ends the process without running destructors: handler threads may still be
// inside the server, so nothing may be torn down under them. Waiting for the
// write lock first means no import, merge or save is half-way through.
[[noreturn]] void endProcessNow(Server& server) {
  std::unique_lock<std::shared_mutex> lock(server.mu);
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

std::optional<ExitWaits> beginExit(Server& s) {
  std::unique_lock<std::shared_mutex> lock(s.mu);
  if (s.closing) return std::nullopt;
  s.closing = true;
  ExitWaits waits;
  for (const TaskInfo& t : taskTable()) {
    if (s.*t.done) waits.signals.push_back(*(s.*t.done));
  }
  for (const TaskInfo& t : taskTable()) {
    const CancelFunc& cancel = s.*t.cancel;
    if (!cancel) continue;
    cancel();
    if (!t.exitNote.empty()) s.taskLog(t.id, t.exitNote);
  }
  return waits;
}

void finishExit(Server& s, const ExitWaits& waits, const ExitOptions& options) {
  // No time limit: a task ends only after it has saved what it had.
  for (const DoneSignal& done : waits.signals) done.wait();
  closeAppWindow(s);
  shutdownServer(s, options);
}

platform::WindowCloseResult closeOperatorUIWindows(int pid) {
  return platform::closeProcessWindows(pid, kOperatorUITitlePrefix);
}

void closeAppWindow(Server& s) {
  int pid;
  std::function<int(int)> closeForTest;
  {
    std::shared_lock<std::shared_mutex> lock(s.mu);
    pid = s.operatorUIProcessPID;
    closeForTest = s.closeUIForTest;
  }
  if (pid <= 0) return;
  platform::WindowCloseResult r;
  if (closeForTest) {
    r.asked = closeForTest(pid);
  } else {
    r = closeOperatorUIWindows(pid);
  }
  if (r.error) {
    logLine(format("専用操作ウィンドウの終了要求に失敗（サーバーは安全終了を続行）: %v", {r.error}));
  } else if (r.asked == 0) {
    logLine(format("専用操作ウィンドウを特定できません（他のブラウザーは閉じません）: PID %d", {pid}));
  }
}

void shutdownServer(Server& s, const ExitOptions& options) {
  // A copy: once signalled, start-up may return and the server end.
  DoneSignal done = s.shutdownDone;
  s.stopListening();
  if (s.waitServingEnded(options.shutdownGrace)) {
    done.notify();
    return;
  }
  logLine("処理中の通信が時間内に終わらないため、サーバーを直ちに閉じます");
  if (!options.endAtOnce) endProcessNow(s);  // does not return
  options.endAtOnce();
  done.notify();
}

}  // namespace tov
