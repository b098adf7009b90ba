#include "runs/task_runner.h"

#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace tov {

void startTaskLocked(ServerState& s, TaskSpec spec) {
  Context ctx = Context::withCancel(Context::background());
  s.*spec.cancel = [ctx] { ctx.cancel(); };
  DoneSignal done;
  s.*spec.done = done;
  runTask(s, std::move(spec), ctx, done);
}

void runTask(ServerState& s, TaskSpec spec, Context ctx, DoneSignal done) {
  std::thread([&s, spec = std::move(spec), ctx, done] {
    {
      BrowsingSession session(s);
      spec.body(ctx, session);
      if (spec.closeBrowserFirst) session.close();
      {
        std::unique_lock lock(s.mu);
        spec.finishLocked();
        s.*spec.cancel = nullptr;
      }
      session.close();
    }
    done.notify();
  }).detach();
}

bool browsingTaskRunningLocked(const ServerState& s) {
  return s.run.Running || s.sourceRun.Running || s.branchRun.Running || s.recheckRun.Running;
}

void cancelAndWaitAllTasks(ServerState& s) {
  std::vector<DoneSignal> waits;
  {
    std::unique_lock lock(s.mu);
    for (CancelFunc* c : {&s.workflowCancel, &s.cancel, &s.sourceCancel, &s.branchCancel, &s.recheckCancel}) {
      if (*c) (*c)();
    }
    for (auto* d : {&s.workflowDone, &s.runDone, &s.sourceDone, &s.branchDone, &s.recheckDone}) {
      if (*d) waits.push_back(**d);
    }
  }
  for (const DoneSignal& d : waits) d.wait();
}

}  // namespace tov
