// BrowsingSession: one background task's access to the source host. Every
// browsing task (collection run, source scan, single-page branch audit,
// recheck) visits pages the same way:
//
//   BrowsingSession& session = …;                 // handed to the task body
//   if (Error e = session.pace(ctx, interval); !e.ok()) → stopped
//   { unique_lock; auto at = session.recordVisitLocked(); … }   // before every visit
//   auto page = session.open(ctx, "collection");  // launched on first use
//   auto state = (*page)->capture(pageCtx, url);
//
// The task runner (task_runner.h) closes the browser when the task ends.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "runs/browser_page.h"
#include "runs/server_state.h"

namespace tov {

// THREAD-SAFETY: owned by one task thread; takes `mu` itself where noted.
class BrowsingSession {
 public:
  explicit BrowsingSession(ServerState& s) : s_(s) {}
  ~BrowsingSession() { close(); }
  BrowsingSession(const BrowsingSession&) = delete;
  BrowsingSession& operator=(const BrowsingSession&) = delete;

  // Waits until `interval` has passed since the last visit of any task
  // (`lastRequest`, read under the read lock); no wait when there was none or
  // it is long enough ago. Fails with the context's error when it ends first.
  // Takes and releases the read lock; hold no lock when calling.
  Error pace(const Context& ctx, std::chrono::milliseconds interval);

  // Records a visit: `lastRequest` = now, and the time text (form of `now`)
  // written to last-visit.txt with an atomic file write. Returns the text.
  // REQUIRES: mu held for writing.
  Result<std::string> recordVisitLocked();

  // The open browser page, launching the browser unless one is open. With a
  // `phase` ("collection", "recheck") the start-up is tried twice, 1.2 s
  // apart, and each attempt's progress becomes a "browser-init" diagnostic
  // entry; with an empty phase it is launchVisualBrowser. Tests replace the
  // browser with ServerState::browserForTest. Hold no lock when calling.
  Result<BrowserPage*> open(const Context& ctx, std::string_view phase = {});

  // The open page, or null when no browser was launched (or it was closed).
  BrowserPage* page() const { return page_.get(); }

  // Closes the browser if one is open. Idempotent.
  void close();

 private:
  ServerState& s_;
  std::unique_ptr<BrowserPage> page_;
};

}  // namespace tov
