// BrowsingSession: one background task's access to the source host. Every
// browsing task (collection run, source scan, single-page branch audit,
// recheck) opens a visit the same way, through one step that takes the
// task's own texts:
//
//   auto visit = session.visitPage(ctx, url, VisitSteps{
//       .interval = …, .pageLimit = …, .phase = "collection",
//       .stoppedLocked = …, .recordFailedLocked = …, .visitingLocked = …,
//       .pageFailedLocked = …});
//   if (!visit) return;                  // the task's own callback said why
//   … visit->shown, visit->page, visit->ctx …
//
// The task runner (task_runner.h) closes the browser when the task ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "browser/page_capture.h"
#include "core/context.h"
#include "core/result.h"
#include "runs/browser_page.h"
#include "runs/server_state.h"

namespace tov {

// What one task does at each step of a visit. The callbacks write the task's
// own status, counters and history lines; each runs with mu held for writing.
struct VisitSteps {
  // Pacing: at least this long after the last visit of any task.
  std::chrono::milliseconds interval{0};
  // Bound on opening the browser, capturing the page and whatever the task
  // then does with the visit's context; `firstPageLimit` when this visit
  // launches the browser (zero: the same as pageLimit).
  std::chrono::seconds pageLimit{0};
  std::chrono::seconds firstPageLimit{0};
  // Browser start-up phase ("collection", "recheck"): two attempts with
  // "browser-init" entries; empty: one launch.
  std::string_view phase{};
  // The context ended before or during the pacing wait.
  std::function<void()> stoppedLocked{};
  // The visit could not be recorded (last-visit.txt).
  std::function<void(const Error& e)> recordFailedLocked{};
  // The visit is recorded at `at` (the time text); the page is opened next.
  std::function<void(const std::string& at)> visitingLocked{};
  // The browser this visit launched is open and the visit recorded again at
  // `at`, right before the navigation. Optional.
  std::function<void(const std::string& at)> navigationRecordedLocked{};
  // Opening the browser or capturing the page failed.
  std::function<void(const Error& e)> pageFailedLocked{};
};

// A visit under way: the page's context (bounded by the page limit; the
// task goes on using it for the page), the open page and what it showed.
template <class Shown>
struct Visit {
  Context ctx;
  BrowserPage* page = nullptr;
  Shown shown;
};

// THREAD-SAFETY: owned by one task thread; takes `mu` itself where noted.
class BrowsingSession {
 public:
  explicit BrowsingSession(ServerState& s) : s_(s) {}
  ~BrowsingSession() { close(); }
  BrowsingSession(const BrowsingSession&) = delete;
  BrowsingSession& operator=(const BrowsingSession&) = delete;

  // One visit of the transcript page `url`: paced, recorded, the browser
  // opened and the page captured. Nothing when a step failed; the step's
  // callback in `steps` has then run. Hold no lock when calling.
  std::optional<Visit<renderedState>> visitPage(const Context& ctx, const std::string& url,
                                                const VisitSteps& steps);
  // The same for a source page, read with captureSource.
  std::optional<Visit<sourceObservation>> visitSource(const Context& ctx, const std::string& url,
                                                      const VisitSteps& steps);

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
  template <class Shown, class Capture>
  std::optional<Visit<Shown>> visit(const Context& ctx, const std::string& url, const VisitSteps& steps,
                                    Capture capture);

  ServerState& s_;
  std::unique_ptr<BrowserPage> page_;
};

}  // namespace tov
