#include "runs/browsing_session.h"

#include <mutex>
#include <shared_mutex>

#include "core/clock.h"
#include "core/files.h"
#include "core/json_writer.h"

namespace tov {

Error BrowsingSession::pace(const Context& ctx, std::chrono::milliseconds interval) {
  TimePoint last;
  {
    std::shared_lock lock(s_.mu);
    last = s_.lastRequest;
  }
  if (Error e = ctx.err(); !e.ok()) return e;
  if (last == TimePoint{}) return Error();
  auto remaining = last + interval - currentTime();
  if (remaining <= TimePoint::duration::zero()) return Error();
  auto wait = std::chrono::duration_cast<Context::Clock::duration>(remaining);
  if (s_.paceWaitForTest) return s_.paceWaitForTest(ctx, wait);
  return ctx.sleepFor(wait);
}

Result<std::string> BrowsingSession::recordVisitLocked() {
  TimePoint t = currentTime();
  s_.lastRequest = t;
  std::string text = formatTime(t);
  if (Error e = atomicFile(s_.folder + "/last-visit.txt", text); !e.ok()) return e;
  return text;
}

Result<BrowserPage*> BrowsingSession::open(const Context& ctx, std::string_view phase) {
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
  if (!page_) return;
  page_->Close();
  page_.reset();
}

}  // namespace tov
