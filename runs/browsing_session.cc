/*
 * Gives a task paced visits to pages through one browser that is launched on first use and kept
 * for later visits. visitPage and visitSource differ only in the capture they pass to visit, which
 * reports each failure through the matching callback and returns nothing. The last visit time is
 * shared through s_.lastRequest, so s_.mu is taken in short blocks around it and the callbacks,
 * never during the wait, the launch or the capture.
 */
#include "runs/browsing_session.h"

#include <mutex>
#include <shared_mutex>

#include "core/clock.h"
#include "core/files.h"
#include "core/json_writer.h"

namespace tov {

// The four steps of every visit: pace, record, open, capture. The visit is
// recorded (lastRequest, last-visit.txt) before the browser is opened, and
// again once a browser that this visit launched is open: the navigation that
// `capture` issues right after is the real request, and a launch can take
// seconds, so the next visit's interval must count from there.
template <class Shown, class Capture>
std::optional<Visit<Shown>> BrowsingSession::visit(const Context& ctx, const std::string& url,
                                                   const VisitSteps& steps, Capture capture) {
  if (pace(ctx, steps.interval)) {
    std::unique_lock lock(s_.mu);
    steps.stoppedLocked();
    return std::nullopt;
  }
  {
    std::unique_lock lock(s_.mu);
    auto at = recordVisitLocked();
    if (!at.ok()) {
      steps.recordFailedLocked(at.error());
      return std::nullopt;
    }
    steps.visitingLocked(*at);
  }
  // Must be read before open(), which sets page_ and would make each visit look like a reuse.
  const bool launching = page_ == nullptr;
  auto limit = launching && steps.firstPageLimit.count() > 0 ? steps.firstPageLimit : steps.pageLimit;
  // The limit starts counting here, after pacing, so a long wait does not use up the page's time.
  Visit<Shown> v{Context::withTimeout(ctx, limit), nullptr, Shown{}};
  auto page = open(v.ctx, steps.phase);
  if (page.ok() && launching) {
    std::unique_lock lock(s_.mu);
    auto at = recordVisitLocked();
    if (!at.ok()) {
      v.ctx.cancel();
      steps.recordFailedLocked(at.error());
      return std::nullopt;
    }
    if (steps.navigationRecordedLocked) steps.navigationRecordedLocked(*at);
  }
  // Folds a failed open and a failed capture into one result, so both end in pageFailedLocked.
  Result<Shown> shown = [&]() -> Result<Shown> {
    if (!page.ok()) return page.error();
    v.page = *page;
    return capture(*v.page, v.ctx, url);
  }();
  if (!shown.ok()) {
    // No Visit is handed out, so nobody else could end this context.
    v.ctx.cancel();
    std::unique_lock lock(s_.mu);
    steps.pageFailedLocked(shown.error());
    return std::nullopt;
  }
  v.shown = std::move(*shown);
  return v;
}

std::optional<Visit<renderedState>> BrowsingSession::visitPage(const Context& ctx, const std::string& url,
                                                               const VisitSteps& steps) {
  return visit<renderedState>(ctx, url, steps, [](BrowserPage& page, const Context& c, const std::string& u) {
    return page.capture(c, u);
  });
}

std::optional<Visit<sourceObservation>> BrowsingSession::visitSource(const Context& ctx, const std::string& url,
                                                                     const VisitSteps& steps) {
  return visit<sourceObservation>(ctx, url, steps, [](BrowserPage& page, const Context& c, const std::string& u) {
    return page.captureSource(c, u);
  });
}

Error BrowsingSession::pace(const Context& ctx, std::chrono::milliseconds interval) {
  TimePoint last;
  {
    std::shared_lock lock(s_.mu);
    // Copied so the lock is free during the wait; other threads, including one requesting a stop,
    // need s_.mu meanwhile.
    last = s_.lastRequest;
  }
  // Checked before the shortcuts below, so a stopped task fails even when no wait is due.
  if (Error e = ctx.err(); !e.ok()) return e;
  if (last == TimePoint{}) return Error();
  // With a last visit 5 seconds ago and an interval of 20, 15 seconds remain.
  auto remaining = last + interval - currentTime();
  if (remaining <= TimePoint::duration::zero()) return Error();
  auto wait = std::chrono::duration_cast<Context::Clock::duration>(remaining);
  if (s_.paceWaitForTest) return s_.paceWaitForTest(ctx, wait);
  return ctx.sleepFor(wait);
}

Result<std::string> BrowsingSession::recordVisitLocked() {
  TimePoint t = currentTime();
  // Set before the file is written, so the next visit is still paced if the write fails.
  s_.lastRequest = t;
  std::string text = formatTime(t);
  if (Error e = atomicFile(s_.folder + "/last-visit.txt", text); !e.ok()) return e;
  return text;
}

Result<BrowserPage*> BrowsingSession::open(const Context& ctx, std::string_view phase) {
  // A reused page ignores phase, which matters only for a launch.
  if (page_) return page_.get();
  if (s_.browserForTest) {
    auto fake = s_.browserForTest(ctx);
    if (!fake.ok()) return fake.error();
    page_ = std::move(*fake);
    return page_.get();
  }
  auto launch = [&]() -> Result<BrowserPtr> {
    if (phase.empty()) return launchVisualBrowser(ctx, s_.browser);
    std::string phaseText(phase);
    auto progress = [this, phaseText](int attempt, const std::string& stage, const Error& err) {
      JsonWriter w;
      w.beginObject().field("phase", phaseText).field("attempt", attempt).field("status", stage);
      if (!err.ok()) w.field("error", err.message());
      w.endObject();
      s_.diagDetail("browser-init", err.ok() ? "info" : "warning", w.take());
    };
    return retryLocalBrowserStartup(ctx, s_.browser, 2, std::chrono::milliseconds(1200), progress,
                                    launchVisualBrowserOnce);
  };
  Result<BrowserPtr> launched = launch();
  if (!launched.ok()) return launched.error();
  page_ = visualPage(std::move(*launched));
  return page_.get();
}

void BrowsingSession::close() {
  // Makes a second call harmless, as when the destructor follows an explicit close().
  if (!page_) return;
  page_->Close();
  page_.reset();
}

}  // namespace tov
