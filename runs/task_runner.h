// The one shape of every background task. A start operation checks its
// exclusions (busyLocked) and resets its state record under the write lock,
// then hands the task to startTaskLocked:
//
//   startTaskLocked(s, TaskSpec{
//       .task = TaskId::kCollection,
//       .body = [&s](const Context& ctx, BrowsingSession& session) { …steps… },
//       .finishLocked = [&s] { …final status, closing history line… }});
//
// The task's slots (cancel function, done signal) are the ones the task table
// (server_state.h) names for it. The body runs on its own thread with a
// context that belongs to the task alone (not to the request that started
// it). When it returns, the task ends in a fixed order: the final state under
// the write lock (finishLocked, then the cancel function cleared), the browser
// closed, and the done signal last, so whoever waits on it sees the final
// state and no browser left. Tasks that must close the browser before writing
// their final state say so.
#pragma once

#include <functional>

#include "core/context.h"
#include "runs/browsing_session.h"
#include "runs/server_state.h"

namespace tov {

struct TaskSpec {
  TaskId task = TaskId::kCollection;
  // Close the browser before finishLocked instead of after it.
  bool closeBrowserFirst = false;
  // The task's steps; holds no lock on entry or return.
  std::function<void(const Context& ctx, BrowsingSession& session)> body;
  // Final status and closing history line. Runs with mu held for writing.
  std::function<void()> finishLocked;
};

// A task's hold on its slots: the context its stored cancel function cancels,
// and the done signal stored beside it.
struct TaskClaim {
  Context ctx;
  DoneSignal done;
};

// Stores a fresh cancel function (of a context of the task's own) and a
// fresh done signal in the task's slots.
// REQUIRES: mu held for writing.
TaskClaim claimTaskLocked(ServerState& s, TaskId task);

// Claims the task's slots and starts the task thread.
// REQUIRES: mu held for writing.
void startTaskLocked(ServerState& s, TaskSpec spec);

// Starts the task thread on slots claimed earlier (a start that must write a
// file between claiming them and starting the body). Hold no lock.
void runTask(ServerState& s, TaskSpec spec, TaskClaim claim);

// Gives up a claim whose task never started: the context cancelled, the
// cancel function cleared and the done signal given. Takes the write lock.
void dropTaskClaim(ServerState& s, TaskId task, const TaskClaim& claim);

}  // namespace tov
