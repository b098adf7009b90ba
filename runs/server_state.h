// ServerState: everything the background tasks share with the HTTP side —
// the lock, the data folder, the loaded archive, pacing, and the state record,
// cancel function and done signal of each task. `Server` (app/) adds the
// loopback server on top; tasks in runs/ are written against this part alone,
// so they can be driven in tests without HTTP.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "archive/archive.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/rw_mutex.h"
#include "diag/diag_log.h"
#include "runs/run_states.h"
#include "browser/page_capture.h"
#include "core/result.h"

namespace tov {

class BrowserPage;

// What an automatic branch capture returns: the audit, and whether the page
// showed outcome labels or buttons at all (false: nothing to save).
struct AutoBranchResult {
  BranchAuditDelta audit;
  bool found = false;
};

// THREAD-SAFETY: fields are public so every route family and task can reach
// them; each one's comment says what guards it. Everything after the marker
// below needs `mu`: the read lock to look, the write lock to change. Never
// hold `mu` while waiting for the browser, the pacing interval or the network.
// Lock order: `mu` before diagMu (the lock inside `diag`).
class ServerState {
 public:
  // State for `folder` with the browser executable `browser` (empty when none
  // was found). The collection run starts as "待機中".
  ServerState(std::string folder, std::string browser);
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;
  virtual ~ServerState();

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

  // The collection run.
  Run run;
  CancelFunc cancel;
  // Signalled when the collection run task ends; absent before the first run.
  std::optional<DoneSignal> runDone;
  // The source scan.
  SourceState sourceRun;
  CancelFunc sourceCancel;
  std::optional<DoneSignal> sourceDone;
  // The single-page branch audit.
  BranchState branchRun;
  CancelFunc branchCancel;
  std::optional<DoneSignal> branchDone;
  // The recheck run.
  RecheckState recheckRun;
  CancelFunc recheckCancel;
  std::optional<DoneSignal> recheckDone;
  // The workflow.
  WorkflowState workflow;
  CancelFunc workflowCancel;
  std::optional<DoneSignal> workflowDone;

  // Test injection points; unset in the program.
  // Replaces the browser of every browsing task: BrowsingSession::open hands
  // out this page instead of launching a browser.
  std::function<Result<std::unique_ptr<BrowserPage>>(const Context& ctx)> browserForTest;
  // Replaces the pacing wait (the time still to wait since the last visit);
  // returns the context's error when the wait is to end as stopped.
  std::function<Error(const Context& ctx, std::chrono::steady_clock::duration wait)> paceWaitForTest;
  // Replace the collection run's page capture and automatic branch capture.
  std::function<Result<renderedState>(const Context& ctx, const std::string& url)> captureForTest;
  std::function<AutoBranchResult(const Context& ctx, const std::string& title, const std::string& url,
                                 const renderedState& initial, const Record& base)>
      autoBranchForTest;
  std::function<Error(const Context& ctx, const std::string& url)> sourceCaptureForTest;
  // Replace the recheck run's page capture and its branch capture (branch
  // and combined modes); same contracts as captureForTest and autoBranchForTest.
  std::function<Result<renderedState>(const Context& ctx, const std::string& url)> recheckCaptureForTest;
  std::function<AutoBranchResult(const Context& ctx, const std::string& title, const std::string& url,
                                 const renderedState& initial, const Record& base)>
      recheckBranchForTest;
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
  // keeps the newest lines (70, 100, 60, 60) and writes the message to the
  // diagnostic log under the task's category.
  // REQUIRES: mu held for writing.
  void logRun(std::string_view message);
  void sourceLog(std::string_view message);
  void branchLog(std::string_view message);
  void recheckLog(std::string_view message);
};

}  // namespace tov
