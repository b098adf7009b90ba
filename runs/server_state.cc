/*
 * Keeps one table row per background task and runs the shared operations on it. taskLog looks up a
 * single row by TaskId, while busyLocked and cancelAndWaitAllTasks walk all rows, so a task counts
 * as busy and is stopped at exit by virtue of its row. The destructor uses the same
 * cancel-and-wait and so needs mu to be free.
 */
#include "runs/server_state.h"

#include <array>
#include <mutex>
#include <thread>
#include <vector>

#include "runs/browser_page.h"
#include "archive/status_texts.h"

namespace tov {
namespace {

// The slots are plain member pointers, but the flag and history sit inside records of five
// different types, so captureless lambdas reach them through one common signature.
constexpr std::array<TaskInfo, 5> kTasks{{
    {.id = TaskId::kWorkflow,
     .name = "workflow",
     .historyCategory = "workflow",
     .historyLines = 32,
     .cancel = &ServerState::workflowCancel,
     .done = &ServerState::workflowDone,
     .running = [](const ServerState& s) { return s.workflow.Running; },
     .history = [](ServerState& s) -> List<std::string>& { return s.workflow.History; },
     .browsing = false,
     .managed = false,
     .exitNote = ""},
    {.id = TaskId::kCollection,
     .name = "collection",
     .historyCategory = "collection",
     .historyLines = 70,
     .cancel = &ServerState::cancel,
     .done = &ServerState::runDone,
     .running = [](const ServerState& s) { return s.run.Running; },
     .history = [](ServerState& s) -> List<std::string>& { return s.run.History; },
     .browsing = true,
     .managed = true,
     .exitNote = "安全終了：収集停止を要求"},
    {.id = TaskId::kBranchAudit,
     .name = "branch",
     .historyCategory = "branch-audit",
     .historyLines = 60,
     .cancel = &ServerState::branchCancel,
     .done = &ServerState::branchDone,
     .running = [](const ServerState& s) { return s.branchRun.Running; },
     .history = [](ServerState& s) -> List<std::string>& { return s.branchRun.History; },
     .browsing = true,
     .managed = false,
     .exitNote = "安全終了：分岐監査停止を要求"},
    {.id = TaskId::kRecheck,
     .name = "recheck",
     .historyCategory = "recheck",
     .historyLines = 60,
     .cancel = &ServerState::recheckCancel,
     .done = &ServerState::recheckDone,
     .running = [](const ServerState& s) { return s.recheckRun.Running; },
     .history = [](ServerState& s) -> List<std::string>& { return s.recheckRun.History; },
     .browsing = true,
     .managed = true,
     .exitNote = "安全終了：既存本文再確認停止を要求"},
    {.id = TaskId::kSourceScan,
     .name = "source",
     .historyCategory = "source-scan",
     .historyLines = 100,
     .cancel = &ServerState::sourceCancel,
     .done = &ServerState::sourceDone,
     .running = [](const ServerState& s) { return s.sourceRun.Running; },
     .history = [](ServerState& s) -> List<std::string>& { return s.sourceRun.History; },
     .browsing = true,
     .managed = false,
     .exitNote = "安全終了：資料走査停止を要求"},
}};

// taskInfo indexes the table by the enum value without searching, so a swapped row would hand out
// another task's slots. kRecheck is 3, for instance, and must be row 3 counted from 0.
static_assert([] {
  for (size_t i = 0; i < kTasks.size(); ++i) {
    if (static_cast<size_t>(kTasks[i].id) != i) return false;
  }
  return true;
}(), "the task table is in TaskId order");

}  // namespace

std::span<const TaskInfo> taskTable() { return kTasks; }

const TaskInfo& taskInfo(TaskId id) { return kTasks[static_cast<size_t>(id)]; }

// diag is declared before folder and so is initialised first, from the still intact folderPath;
// only then is the string moved away.
ServerState::ServerState(std::string folderPath, std::string browserPath)
    : diag(folderPath), folder(std::move(folderPath)), browser(std::move(browserPath)) {
  run.Status = std::string(kStatusIdle);
}

ServerState::~ServerState() { cancelAndWaitAllTasks(*this); }

void ServerState::warmArchive(std::shared_ptr<Archive> arc) {
  // The thread holds its own reference to the archive and none to this object, so it can outlast a
  // replacement of the archive.
  if (arc) std::thread([arc = std::move(arc)] { (void)arc->search(); }).detach();
}

void ServerState::diagLog(std::string_view category, std::string_view message) {
  diag.log(category, message);
}

void ServerState::diagDetail(std::string_view category, std::string_view level,
                             std::string detailsJson) {
  diag.detail(category, level, std::move(detailsJson));
}

void ServerState::taskLog(TaskId task, std::string_view message) {
  const TaskInfo& t = taskInfo(task);
  appendHistory(t.history(*this), std::string(message), t.historyLines);
  diagLog(t.historyCategory, message);
}

bool busyLocked(const ServerState& s, bool managedStart) {
  if (s.closing) return true;
  for (const TaskInfo& t : taskTable()) {
    // Skips the workflow's row: a running workflow can start its recheck, while a running source
    // scan still blocks it.
    if (managedStart && !t.browsing) continue;
    if (t.running(s)) return true;
  }
  return false;
}

void cancelAndWaitAllTasks(ServerState& s) {
  std::vector<DoneSignal> waits;
  {
    std::unique_lock lock(s.mu);
    for (const TaskInfo& t : taskTable()) {
      if (s.*t.cancel) (s.*t.cancel)();
    }
    // Signals are copied out so that the waiting happens after mu is released: a task's finish
    // step runs under the write lock, and waiting here with mu held would never end. A task that
    // has not run yet has no signal.
    for (const TaskInfo& t : taskTable()) {
      if (s.*t.done) waits.push_back(*(s.*t.done));
    }
  }
  for (const DoneSignal& d : waits) d.wait();
}

}  // namespace tov
