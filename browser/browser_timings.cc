/*
 * Hands out the time limits by value, either a test's replacement or the defaults, with one mutex
 * guarding the replacement against simultaneous reads and writes.
 */
#include "browser/browser_timings.h"

#include <mutex>
#include <optional>

namespace tov {
namespace {

std::mutex timingsMu;
std::optional<browserTimings> timingsOverride;

}  // namespace

browserTimings currentBrowserTimings() {
  std::lock_guard<std::mutex> lock(timingsMu);
  return timingsOverride.value_or(browserTimings{});
}

void setBrowserTimingsForTest(const browserTimings* t) {
  std::lock_guard<std::mutex> lock(timingsMu);
  if (t) {
    timingsOverride = *t;
  } else {
    timingsOverride.reset();
  }
}

}  // namespace tov
