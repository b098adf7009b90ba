// Times the visible browser against the local fixture site: start-up until the
// first usable page target, one capture of a stable transcript page (the
// stability rule alone needs two reads 1.2 s apart), and the teardown.
// Run through bench/browser_bench.sh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "browser/visual_browser.h"
#include "tests/support/browser_env.h"
#include "tests/support/fixture_pages.h"

using namespace tov;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Takes a copy, so the caller's run order is kept. The list must not be empty. For an even count
// this is the upper of the two middle values: with 4 runs, the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

// Returns 1 at the first failed step, without printing medians.
int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so median gets at least one value.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto& env = testsupport::BrowserEnvironment::get();
  env.site().setPage("/jp/transcript/1", testsupport::transcriptHTML(testsupport::simplePage()));
  const std::string url = testsupport::FixtureSite::url("/jp/transcript/1");
  const Context ctx = Context::background();

  std::vector<double> launch, capture, probe, close;
  // A new browser is launched for each run, so every launch time covers a full start.
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    auto b = launchVisualBrowserOnce(ctx, env.browserPath());
    if (!b.ok()) {
      std::fprintf(stderr, "launch failed: %s\n", b.error().message().c_str());
      return 1;
    }
    launch.push_back(msSince(t));
    t = Clock::now();
    auto s = (*b)->capture(ctx, url);
    if (!s.ok()) {
      std::fprintf(stderr, "capture failed: %s\n", s.error().message().c_str());
      return 1;
    }
    capture.push_back(msSince(t));
    t = Clock::now();
    // Has to follow the capture, so that the read finds the page already loaded and its time holds
    // no navigation.
    if (auto r = (*b)->readRendered(ctx); !r.ok()) {
      std::fprintf(stderr, "read failed: %s\n", r.error().message().c_str());
      return 1;
    }
    probe.push_back(msSince(t));
    t = Clock::now();
    // Destroys the browser inside the timed span; left to the end of the loop body, the teardown
    // would fall outside the measurement.
    b->reset();
    close.push_back(msSince(t));
    std::printf("run %d: launch %.0f ms, capture %.0f ms, one probe read %.1f ms, close %.0f ms\n", i + 1,
                launch.back(), capture.back(), probe.back(), close.back());
  }
  std::printf(
      "median of %d: launch to first page target %.0f ms, capture of a stable page %.0f ms "
      "(of which the stability rule waits 2400 ms), one probe read %.1f ms, close %.0f ms\n",
      runs, median(launch), median(capture), median(probe), median(close));
  // Checked once every browser has been closed. Leftovers make the run fail even though its
  // timings are already printed.
  std::string left = testsupport::waitForNoBrowserLeft();
  if (!left.empty()) {
    std::fprintf(stderr, "left behind:\n%s", left.c_str());
    return 1;
  }
  return 0;
}
