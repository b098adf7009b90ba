// Real-browser tests: a private temporary folder, a virtual display, the
// fixture site and the wrapper script named by TOLVANE_BROWSER, plus the
// check that no browser process and no throw-away profile outlives a test.
//
// Typical use from any module's test:
//   class MyTest : public tov::testsupport::RealBrowserTest {};
//   TEST_F(MyTest, X) {
//     site().setPage("/jp/transcript/1", transcriptHTML(simplePage()));
//     auto b = tov::launchVisualBrowser(ctx, browserPath());   // the wrapper
//     ... b->capture(ctx, FixtureSite::url("/jp/transcript/1")) ...
//   }   // TearDown fails the test if a browser or profile is left behind
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "browser/visual_browser.h"
#include "core/context.h"
#include "tests/support/fixture_site.h"

namespace tov::testsupport {

// Makes this test program use a private temporary folder (TMPDIR) and marks
// the processes it starts, so leftovers are told apart from other programs'.
// Idempotent; call before anything starts a browser (the fixtures below do).
const std::string& privateTempDir();

// An Xvfb server on a free display number; DISPLAY names it while it runs.
class XvfbDisplay {
 public:
  XvfbDisplay();  // aborts the test program when no display could be started
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;
  const std::string& display() const { return display_; }

 private:
  int pid_ = 0;
  std::string display_;
};

// Writes an executable script into `folder` that starts `chromium` (default
// /usr/bin/chromium, or TOV_TEST_CHROMIUM) with --no-sandbox, the source host
// mapped to 127.0.0.1:`fixturePort`, certificate errors ignored and background
// networking off, followed by the product's own arguments unchanged.
// Returns its path.
std::string writeBrowserWrapper(const std::string& folder, int fixturePort);

// The shared set-up of real-browser tests, made on first use and kept for the
// life of the test program: Xvfb, the fixture site and the wrapper, with
// TOLVANE_BROWSER naming the wrapper.
class BrowserEnvironment {
 public:
  static BrowserEnvironment& get();
  FixtureSite& site() { return *site_; }
  const std::string& browserPath() const { return wrapper_; }

 private:
  BrowserEnvironment();
  std::unique_ptr<XvfbDisplay> xvfb_;
  std::unique_ptr<FixtureSite> site_;
  std::string wrapper_;
};

// What this program's browsers left behind: running browser processes and
// anything in the private temporary folder ("tolvane-studio-visual-*"
// profiles and the browser's own temporary folders), one per line; empty when
// nothing is left.
std::string browserLeftovers();
// Waits up to `wait` for the leftovers to go; returns what remains.
std::string waitForNoBrowserLeft(std::chrono::milliseconds wait = std::chrono::milliseconds(5000));

// A test that must leave nothing behind: TearDown fails it when a browser
// process or a profile folder remains.
class NoBrowserLeftTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// A test with the real browser: the environment above, a fixture site cleared
// for each test, and the leftover check.
class RealBrowserTest : public NoBrowserLeftTest {
 protected:
  void SetUp() override;
  FixtureSite& site() { return BrowserEnvironment::get().site(); }
  const std::string& browserPath() { return BrowserEnvironment::get().browserPath(); }
};

// Short time limits for real-browser tests, the same rules at a faster pace:
// capture reads every 300 ms and gives up after 4 s, a finished page elsewhere
// fails after 1.5 s, material pages are read every 300 ms, outcome switches
// are read every 250 ms and given 2 s. Start-up keeps its real limit.
browserTimings fastBrowserTimings();

// A RealBrowserTest with one browser launched (through the wrapper) for each
// test under fastBrowserTimings(); TearDown closes it before the leftover check.
class LaunchedBrowserTest : public RealBrowserTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  Context ctx = Context::background();
  BrowserPtr browser;
};

}  // namespace tov::testsupport
