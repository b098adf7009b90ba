/*
 * Claims a task's slots, runs its body on a detached thread and signals the end; a claim goes
 * either to runTask or to dropTaskClaim.
 */
#include "runs/task_runner.h"

#include <mutex>
#include <shared_mutex>
#include <thread>

namespace tov {

TaskClaim claimTaskLocked(ServerState& s, TaskId task) {
  const TaskInfo& t = taskInfo(task);
  TaskClaim claim{Context::withCancel(Context::background()), DoneSignal()};
  // The context is captured by value, so the stored function still works after the claim has moved
  // into the thread.
  s.*t.cancel = [ctx = claim.ctx] { ctx.cancel(); };
  s.*t.done = claim.done;
  return claim;
}

void startTaskLocked(ServerState& s, TaskSpec spec) {
  TaskClaim claim = claimTaskLocked(s, spec.task);
  runTask(s, std::move(spec), std::move(claim));
}

void runTask(ServerState& s, TaskSpec spec, TaskClaim claim) {
  // Nobody can join a detached thread, so s must stay alive until the done signal.
  std::thread([&s, spec = std::move(spec), claim = std::move(claim)] {
    {
      BrowsingSession session(s);
      spec.body(claim.ctx, session);
      if (spec.closeBrowserFirst) session.close();
      {
        std::unique_lock lock(s.mu);
        spec.finishLocked();
        s.*taskInfo(spec.task).cancel = nullptr;
      }
      session.close();
    }
    claim.done.notify();
  }).detach();
}

void dropTaskClaim(ServerState& s, TaskId task, const TaskClaim& claim) {
  claim.ctx.cancel();
  {
    std::unique_lock lock(s.mu);
    s.*taskInfo(task).cancel = nullptr;
  }
  claim.done.notify();
}

}  // namespace tov
