// The one shape of every browsing background task. A start operation checks
// its exclusions and resets its state record under the write lock, then hands
// the task to startTaskLocked:
//
//   startTaskLocked(s, TaskSpec{
//       .cancel = &ServerState::cancel, .done = &ServerState::runDone,
//       .body = [&s](const Context& ctx, BrowsingSession& session) { …steps… },
//       .finishLocked = [&s] { …final status, closing history line… }});
//
// The body runs on its own thread with a context that belongs to the task
// alone (not to the request that started it). When it returns, the task ends
// in a fixed order: the final state under the write lock (finishLocked, then
// the cancel function cleared), the browser closed, and the done signal last,
// so whoever waits on it sees the final state and no browser left. Tasks that
// must close the browser before writing their final state say so.
#pragma once

#include <functional>
#include <optional>

#include "core/context.h"
#include "runs/browsing_session.h"
#include "runs/server_state.h"

namespace tov {

struct TaskSpec {
  // The task's slot in ServerState.
  CancelFunc ServerState::*cancel = nullptr;
  std::optional<DoneSignal> ServerState::*done = nullptr;
  // Close the browser before finishLocked instead of after it.
  bool closeBrowserFirst = false;
  // The task's steps; holds no lock on entry or return.
  std::function<void(const Context& ctx, BrowsingSession& session)> body;
  // Final status and closing history line. Runs with mu held for writing.
  std::function<void()> finishLocked;
};

// Stores a fresh cancel function and done signal in the task's slot and
// starts the task thread.
// REQUIRES: mu held for writing.
void startTaskLocked(ServerState& s, TaskSpec spec);

// Starts the task thread for a context and done signal the caller has
// already stored in the task's slot (a start that must write a file between
// storing them and starting the body). Hold no lock when calling.
void runTask(ServerState& s, TaskSpec spec, Context ctx, DoneSignal done);

// The collection run, the source scan, the single-page branch audit or the
// recheck is running (the four that drive a browser and exclude each other).
// REQUIRES: mu held.
bool browsingTaskRunningLocked(const ServerState& s);

// Cancels every task and waits for each done signal (without holding mu).
// Hold no lock when calling.
void cancelAndWaitAllTasks(ServerState& s);

}  // namespace tov
