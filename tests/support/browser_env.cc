#include "tests/support/browser_env.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "browser/process_scan.h"
#include "core/context.h"
#include "core/files.h"
#include "core/text.h"
#include "core/urls.h"
#include "platform/platform.h"

namespace tov::testsupport {
namespace {

constexpr char kMarkerName[] = "TOV_TEST_RUN";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "browser test environment: %s\n", what.c_str());
  std::abort();
}

const std::string& marker() {
  static const std::string* m = new std::string(std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr)));
  return *m;
}

bool hasMarker(int pid) {
  auto env = readFile("/proc/" + std::to_string(pid) + "/environ");
  if (!env.ok()) return false;
  return contains(*env, std::string(kMarkerName) + "=" + marker() + std::string(1, '\0')) ||
         endsWith(*env, std::string(kMarkerName) + "=" + marker());
}

bool isBrowserProcess(const internal::ProcessEntry& p) {
  if (p.args.empty()) return false;
  return contains(baseName(p.args[0]), "chrom");
}

}  // namespace

const std::string& privateTempDir() {
  // Never destroyed: the exit handler below still needs it after static
  // objects have gone.
  static const std::string* dir = [] {
    std::string base = "/tmp/tov-test-XXXXXX";
    if (::mkdtemp(base.data()) == nullptr) die("cannot make a temporary folder");
    ::setenv("TMPDIR", base.c_str(), 1);
    ::setenv(kMarkerName, marker().c_str(), 1);
    auto* path = new std::string(base);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(privateTempDir(), ec);
    });
    return path;
  }();
  return *dir;
}

namespace {

std::string displayLock(int n) { return "/tmp/.X" + std::to_string(n) + "-lock"; }
std::string displaySocket(int n) { return "/tmp/.X11-unix/X" + std::to_string(n); }

// A display is taken while its lock file names a running process. A lock left
// by a server that was killed is stale: Xvfb replaces it and its socket.
bool displayTaken(int n) {
  auto text = readFile(displayLock(n));
  if (!text.ok()) return false;
  int pid = std::atoi(std::string(trimSpace(*text)).c_str());
  return pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace

XvfbDisplay::XvfbDisplay() {
  for (int n = 90; n < 190; ++n) {
    const std::string socket = displaySocket(n);
    if (displayTaken(n)) continue;
    DoneSignal exited;
    auto pid = platform::startProcess("Xvfb", {":" + std::to_string(n), "-nolisten", "tcp", "-screen", "0",
                                               "1400x1000x24"},
                                      [exited](int) { exited.notify(); });
    if (!pid.ok()) die("cannot start Xvfb: " + pid.error().message());
    for (int i = 0; i < 200 && !exited.notified() && !fileExists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Another test program may have started a server on the same number at
    // the same moment; ours then gives up on the lock shortly after.
    if (fileExists(socket) && !exited.waitFor(std::chrono::milliseconds(150))) {
      pid_ = *pid;
      display_ = ":" + std::to_string(n);
      ::setenv("DISPLAY", display_.c_str(), 1);
      return;
    }
    (void)platform::killProcess(*pid);  // another program took the display first
  }
  die("no free X display");
}

XvfbDisplay::~XvfbDisplay() {
  if (pid_ <= 0) return;
  (void)platform::killProcess(pid_);
  // A killed server leaves its lock and socket behind; they were ours.
  const int n = std::atoi(display_.c_str() + 1);
  ::unlink(displayLock(n).c_str());
  ::unlink(displaySocket(n).c_str());
}

std::string writeBrowserWrapper(const std::string& folder, int fixturePort) {
  std::string chromium = platform::getEnv("TOV_TEST_CHROMIUM");
  if (chromium.empty()) chromium = "/usr/bin/chromium";
  const std::string path = joinPath(folder, "browser-wrapper.sh");
  const std::string script =
      "#!/bin/sh\n"
      "# Test-only wrapper: the product's arguments follow unchanged.\n"
      "exec '" + chromium + "' --no-sandbox \\\n"
      "  '--host-resolver-rules=MAP " + std::string(sourceHost()) + ":443 127.0.0.1:" + std::to_string(fixturePort) +
      "' \\\n"
      "  --ignore-certificate-errors --disable-background-networking --disable-component-update \\\n"
      "  --disable-sync --disable-quic \"$@\"\n";
  if (Error e = atomicFile(path, script)) die("cannot write the wrapper: " + e.message());
  ::chmod(path.c_str(), 0700);
  return path;
}

BrowserEnvironment& BrowserEnvironment::get() {
  static BrowserEnvironment* env = new BrowserEnvironment();  // lives until exit; Xvfb dies with the program
  return *env;
}

BrowserEnvironment::BrowserEnvironment() {
  const std::string& tmp = privateTempDir();
  xvfb_ = std::make_unique<XvfbDisplay>();
  site_ = std::make_unique<FixtureSite>();
  // The wrapper lives beside, not inside, the folder where profiles appear.
  wrapper_ = writeBrowserWrapper(tmp + "-bin", site_->port());
  ::setenv("TOLVANE_BROWSER", wrapper_.c_str(), 1);
  std::atexit([] {
    BrowserEnvironment& e = get();
    e.site_->stop();
    e.xvfb_.reset();
    std::error_code ec;
    std::filesystem::remove_all(privateTempDir() + "-bin", ec);
  });
}

std::string browserLeftovers() {
  std::string out;
  for (const auto& p : internal::listProcesses()) {
    if (p.state == 'Z' || !isBrowserProcess(p) || !hasMarker(p.pid)) continue;
    out += "process " + std::to_string(p.pid) + " " + p.args[0] + "\n";
  }
  // Only browsers write into the private temporary folder: their profiles
  // and whatever else they keep there while they run.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(privateTempDir(), ec)) {
    const bool profile = startsWith(entry.path().filename().string(), "tolvane-studio-visual-");
    out += (profile ? "profile " : "temporary ") + entry.path().string() + "\n";
  }
  return out;
}

std::string waitForNoBrowserLeft(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  std::string left = browserLeftovers();
  while (!left.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = browserLeftovers();
  }
  return left;
}

void NoBrowserLeftTest::SetUp() { privateTempDir(); }

void NoBrowserLeftTest::TearDown() {
  std::string left = waitForNoBrowserLeft();
  EXPECT_EQ(left, "") << "left behind by this test";
  // Clean up so one failure does not fail every later test too.
  for (const auto& p : internal::listProcesses()) {
    if (p.state != 'Z' && isBrowserProcess(p) && hasMarker(p.pid)) (void)platform::killProcess(p.pid);
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(privateTempDir(), ec)) {
    std::filesystem::remove_all(entry.path(), ec);
  }
}

void RealBrowserTest::SetUp() {
  NoBrowserLeftTest::SetUp();
  site().clear();
}

browserTimings fastBrowserTimings() {
  browserTimings t;
  t.captureTick = std::chrono::milliseconds(300);
  t.captureLimit = std::chrono::milliseconds(4000);
  t.elsewhereAfter = std::chrono::milliseconds(1500);
  t.sourceTick = std::chrono::milliseconds(300);
  t.outcomeTick = std::chrono::milliseconds(250);
  t.outcomeLimit = std::chrono::milliseconds(2000);
  return t;
}

void LaunchedBrowserTest::SetUp() {
  RealBrowserTest::SetUp();
  const browserTimings t = fastBrowserTimings();
  setBrowserTimingsForTest(&t);
  auto b = launchVisualBrowser(ctx, browserPath());
  ASSERT_TRUE(b.ok()) << b.error().message();
  browser = std::move(b).value();
}

void LaunchedBrowserTest::TearDown() {
  browser.reset();
  setBrowserTimingsForTest(nullptr);
  RealBrowserTest::TearDown();
}

}  // namespace tov::testsupport
