// ServerState: everything the background tasks share with the HTTP side —
// the lock, the data folder, the loaded archive, pacing, and the state record,
// cancel function and done signal of each task. `Server` (app/) adds the
// loopback server on top; tasks in runs/ are written against this part alone,
// so they can be driven in tests without HTTP.
//
// The five tasks are described once, in the task table below (taskTable());
// the exit, cancel-and-wait, the run histories and busyLocked read it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "archive/archive.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/rw_mutex.h"
#include "diag/diag_log.h"
#include "core/result.h"
#include "runs/run_states.h"

namespace tov {

class BrowserPage;
class ServerState;

// The five background tasks, in the order the exit cancels them: the workflow
// first, so it starts no further stage once the others are stopped.
enum class TaskId { kWorkflow, kCollection, kBranchAudit, kRecheck, kSourceScan };

// One task as ServerState holds it. The fields of ServerState keep their own
// names (`run`, `cancel`, `runDone`, …); this is the one place that says which
// belong together.
struct TaskInfo {
  TaskId id;
  // The task's name as the operator UI calls it.
  std::string_view name;
  // Diagnostic category of its history lines, and how many lines it keeps.
  std::string_view historyCategory;
  size_t historyLines;
  // Its slots: the cancel function and the done signal of the running task.
  CancelFunc ServerState::*cancel;
  std::optional<DoneSignal> ServerState::*done;
  // Its state record's running flag and history.
  bool (*running)(const ServerState& s);
  List<std::string>& (*history)(ServerState& s);
  // Drives the browser: the browsing tasks exclude each other.
  bool browsing;
  // The workflow starts it in its managed form, beside the running workflow.
  bool managed;
  // The history line an exit adds when it cancels the task; empty: none.
  std::string_view exitNote;
};

// Every task, in TaskId order.
std::span<const TaskInfo> taskTable();
const TaskInfo& taskInfo(TaskId id);

// THREAD-SAFETY: fields are public so every route family and task can reach
// them; each one's comment says what guards it. Everything after the marker
// below needs `mu`: the read lock to look, the write lock to change. Never
// hold `mu` while waiting for the browser, the pacing interval or the network.
// Lock order: `mu` before diagMu (the lock inside `diag`). The tasks' state
// records (the TaskStates base) are protected by mu too; a status answer
// copies them in one go (`TaskStates copy = s;` under the read lock).
class ServerState : public TaskStates {
 public:
  // State for `folder` with the browser executable `browser` (empty when none
  // was found). The collection run starts as "待機中".
  ServerState(std::string folder, std::string browser);
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;
  virtual ~ServerState();

  // Starts building what readers keep beside `arc`, a new archive, off the
  // request path. Here only the page-list search index; the server warms
  // every report's index (app/cache_warmer.h). Any lock state.
  virtual void warmArchive(std::shared_ptr<Archive> arc);

  // The reader-writer lock over all state below and the archive. A waiting
  // writer goes before readers that come after it.
  mutable RwMutex mu;
  // The diagnostic log in `folder`; its own mutex (diagMu) serialises the files.
  DiagLog diag;
  // The data folder. Set once by the constructor.
  const std::string folder;
  // Full path of Chrome or Edge; empty when none was found. Set once.
  const std::string browser;

  // ---- State below is protected by mu. ----

  // The loaded archive; null until one is loaded or imported. Replaced whole,
  // never edited in place by a reader.
  std::shared_ptr<Archive> arc;
  // Name of the active snapshot ("snapshot-…"); empty when none.
  std::string active;
  // When a page of the source host was last requested; the zero time when never.
  TimePoint lastRequest{};
  // An exit was requested; never cleared.
  bool closing = false;
  // A signed update is being handed to the updater: changes are refused.
  bool updating = false;

  // The tasks' slots; their state records (`run`, `sourceRun`, `branchRun`,
  // `recheckRun`, `workflow`) come from TaskStates and are protected by mu
  // as well. The task table says which belong together.
  // The collection run's cancel function; its done signal, absent before the first run.
  CancelFunc cancel;
  std::optional<DoneSignal> runDone;
  // The source scan.
  CancelFunc sourceCancel;
  std::optional<DoneSignal> sourceDone;
  // The single-page branch audit.
  CancelFunc branchCancel;
  std::optional<DoneSignal> branchDone;
  // The recheck run.
  CancelFunc recheckCancel;
  std::optional<DoneSignal> recheckDone;
  // The workflow.
  CancelFunc workflowCancel;
  std::optional<DoneSignal> workflowDone;

  // Test injection points; unset in the program.
  // Replaces the browser of every browsing task: BrowsingSession::open hands
  // out this page instead of launching a browser.
  std::function<Result<std::unique_ptr<BrowserPage>>(const Context& ctx)> browserForTest;
  // Replaces the pacing wait (the time still to wait since the last visit);
  // returns the context's error when the wait is to end as stopped.
  std::function<Error(const Context& ctx, std::chrono::steady_clock::duration wait)> paceWaitForTest;
  // Called by the workflow after each stage it records (its checkpoint
  // written), on the workflow's thread: to stop it or break a file there.
  std::function<void(const std::string& stage)> workflowStageForTest;

  // ---- Operations. ----

  // Appends a diagnostic entry with `message`; the level follows from the text.
  // Never fails. May be called with or without `mu` held.
  void diagLog(std::string_view category, std::string_view message);
  // Appends a diagnostic entry with `detailsJson` (one compact JSON value) and
  // no message. Never fails.
  void diagDetail(std::string_view category, std::string_view level, std::string detailsJson);

  // Run histories: each appends "<now> <message>" to its task's history,
  // keeps the newest lines (the table's historyLines: 70, 100, 60, 60) and
  // writes the message to the diagnostic log under the task's category.
  // REQUIRES: mu held for writing.
  void taskLog(TaskId task, std::string_view message);
  void logRun(std::string_view message) { taskLog(TaskId::kCollection, message); }
  void sourceLog(std::string_view message) { taskLog(TaskId::kSourceScan, message); }
  void branchLog(std::string_view message) { taskLog(TaskId::kBranchAudit, message); }
  void recheckLog(std::string_view message) { taskLog(TaskId::kRecheck, message); }
};

// The one busy test: an exit is in progress or a task of the table runs. A
// managed start (the workflow starting its collection run or recheck) does
// not count the workflow itself, only the browsing tasks.
// REQUIRES: mu held.
bool busyLocked(const ServerState& s, bool managedStart = false);

// Cancels every task and waits for each done signal (without holding mu).
// Hold no lock when calling.
void cancelAndWaitAllTasks(ServerState& s);

}  // namespace tov
