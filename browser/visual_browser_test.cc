#include "browser/visual_browser.h"

#include <httplib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "browser/browser_exit.h"
#include "browser/process_scan.h"
#include "core/files.h"
#include "core/text.h"
#include "platform/platform.h"
#include "tests/support/browser_env.h"
#include "tests/support/fake_cdp_server.h"

namespace tov {
namespace {

using std::chrono::milliseconds;
using testsupport::ClientFrame;
using testsupport::FakeCDPConn;
using testsupport::FakeCDPServer;

// A stand-in for the DevTools HTTP endpoint: answers /json/list as told.
class FakeListEndpoint {
 public:
  // The port is bound before the thread starts, so port() is already valid when the constructor
  // returns. The handler runs on the server's threads, hence the lock around the counter and the
  // answer.
  FakeListEndpoint() {
    server_.Get("/json/list", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      ++requests_;
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(milliseconds(1));  // stop() before this is lost
  }
  // stop() makes listen_after_bind() return, which lets join() finish; destroying the thread
  // unjoined would end the program.
  ~FakeListEndpoint() {
    server_.stop();
    thread_.join();
  }
  // Status and body change under one lock, so a request gets either the old pair or the new one,
  // not a mixture.
  void answer(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  int requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = "[]";
  int requests_ = 0;
  int port_ = 0;
  std::thread thread_;
};

// Puts `ws` third, behind a service worker and a page without an address, and ahead of another
// page. A reader that takes the first entry, the first page or the last page therefore returns
// something other than `ws`.
std::string pageList(const std::string& ws) {
  return R"([{"type":"service_worker","webSocketDebuggerUrl":"ws://127.0.0.1:1/sw"},)"
         R"({"type":"page","webSocketDebuggerUrl":""},)"
         R"({"type":"page","webSocketDebuggerUrl":")" + ws + R"("},)"
         R"({"type":"page","webSocketDebuggerUrl":"ws://127.0.0.1:1/second"}])";
}

// Start-up without a real browser: a script that records its arguments and
// pid, writes the DevToolsActivePort content it was given into its profile
// and then waits like a browser would.
class LaunchTest : public testsupport::NoBrowserLeftTest {
 protected:
  // Shortens the limits so that a failing launch takes under a second. bin_ lies beside the
  // private temporary folder, not in it, which keeps the script and its records apart from the
  // profiles created there.
  void SetUp() override {
    NoBrowserLeftTest::SetUp();
    browserTimings t;
    t.launchLimit = milliseconds(700);
    t.exitWait = milliseconds(2000);
    setBrowserTimingsForTest(&t);
    bin_ = testsupport::privateTempDir() + "-fake";
    ASSERT_FALSE(makeDirs(bin_));
  }
  void TearDown() override {
    setBrowserTimingsForTest(nullptr);
    std::error_code ec;
    // The error_code overload does not throw, so a failed removal cannot keep the base class's
    // TearDown from running.
    std::filesystem::remove_all(bin_, ec);
    NoBrowserLeftTest::TearDown();
  }

  // A fake browser that writes `portFile` (nothing when null).
  std::string fakeBrowser(const char* portFile) {
    const std::string path = joinPath(bin_, "fake-browser.sh");
    // The pid is written first, then the arguments one per line, then the two environment
    // variables joined by a bar. Paths are placed in single quotes, so they must not contain one.
    std::string script = "#!/bin/sh\necho $$ > '" + joinPath(bin_, "pid") + "'\n" +
                         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + joinPath(bin_, "args") + "'\n" +
                         "printf '%s|%s' \"$CHROME_CONFIG_HOME\" \"$XDG_CACHE_HOME\" > '" + joinPath(bin_, "env") + "'\n";
    if (portFile) {
      // Finds the profile by stripping the option's prefix from the matching argument. printf '%s'
      // writes the given text as it is, without adding a newline, so a case can also ask for an
      // empty file.
      script += "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) dir=\"${a#--user-data-dir=}\";; esac; done\n";
      script += "printf '%s' '" + std::string(portFile) + "' > \"$dir/DevToolsActivePort\"\n";
    }
    // exec replaces the shell and keeps its pid, so the recorded pid is that of the sleep itself
    // and killing it leaves no child behind.
    script += "exec sleep 30\n";
    EXPECT_FALSE(atomicFile(path, script));
    ::chmod(path.c_str(), 0700);
    return path;
  }
  // The pid the fake recorded (waits for it to appear).
  int fakePid() {
    // Waits up to about two seconds (200 rounds of 10 ms); 0 means that the script never recorded
    // a pid.
    for (int i = 0; i < 200; ++i) {
      auto pid = readFile(joinPath(bin_, "pid"));
      // The shell creates the file before echo fills it, so an empty file counts as not written
      // yet.
      if (pid.ok() && !pid->empty()) return std::atoi(pid->c_str());
      std::this_thread::sleep_for(milliseconds(10));
    }
    return 0;
  }

  Context ctx = Context::background();
  std::string bin_;
};

TEST_F(LaunchTest, ConnectsToTheFirstPageTargetWithTheSevenArguments) {
  // Declared outside the block because the handler sets it when reading fails, and it is checked
  // only after the fake server has been destroyed.
  bool clientClosed = false;
  {
  FakeCDPServer devtools([&](FakeCDPConn& conn) {
    ClientFrame f;
    while (conn.readFrame(&f)) {
    }
    clientClosed = true;
  });
  FakeListEndpoint list;
  list.answer(200, pageList(devtools.address()));
  // The spaces around the port and the second line check that only the trimmed first line is taken
  // as the port.
  const std::string portFile = "  " + std::to_string(list.port()) + " \n/devtools/browser/abc\n";
  auto b = launchVisualBrowserOnce(ctx, fakeBrowser(portFile.c_str()));
  ASSERT_TRUE(b.ok()) << b.error().message();
  visualBrowser& browser = **b;
  EXPECT_EQ(browser.debugPort, list.port());
  ASSERT_TRUE(browser.ws);
  EXPECT_EQ(browser.ws->sequence(), 0);
  // A copy, because Close() empties the field and the folder's removal is checked afterwards; the
  // same holds for pid below.
  const std::string profile = browser.profile;
  EXPECT_TRUE(startsWith(profile, testsupport::privateTempDir() + "/tolvane-studio-visual-")) << profile;
  auto args = readFile(joinPath(bin_, "args"));
  ASSERT_TRUE(args.ok());
  // Port 0 lets the browser pick a free port, which it then reports in DevToolsActivePort.
  // Comparing the whole text fixes the order of the arguments as well as their values.
  EXPECT_EQ(*args, "--remote-debugging-port=0\n--remote-debugging-address=127.0.0.1\n--user-data-dir=" + profile +
                       "\n--no-first-run\n--no-default-browser-check\n--new-window\nabout:blank\n");
  // Crash reports and caches, which the browser keeps in the user's own
  // folders whatever its profile, go into the profile too.
  auto env = readFile(joinPath(bin_, "env"));
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(*env, joinPath(profile, ".config") + "|" + joinPath(profile, ".cache"));

  const int pid = browser.pid;
  ASSERT_EQ(pid, fakePid());
  browser.Close();
  EXPECT_FALSE(internal::processAlive(pid));
  EXPECT_FALSE(fileExists(profile));
  EXPECT_FALSE(browser.ws);
  EXPECT_EQ(browser.pid, 0);
  EXPECT_EQ(browser.profile, "");
  browser.Close();  // a second Close does nothing
  b->reset();       // nor does destroying a closed browser
  }  // the fake endpoint has seen the connection closed
  EXPECT_TRUE(clientClosed);
}

TEST_F(LaunchTest, UnusableEndpointsArePolledUntilTheLimit) {
  FakeListEndpoint list;
  const std::string port = std::to_string(list.port());
  struct Case {
    std::string name;
    std::string portFile;
    int status;
    std::string listBody;
    // True when the port file holds a usable port, so that the failure comes from the list or from
    // the connection after it.
    bool listAsked;
  };
  // 65536 is one more than the highest port. In "not a number" the real port stands on the second
  // line, so a reader that searched past the first line would reach the endpoint and break the
  // count. "handshake refused" gets a good list whose address points at a port where nothing is
  // expected to listen.
  const Case cases[] = {
      {"port zero", "0\n/devtools/browser/x", 200, pageList("ws://127.0.0.1:1/x"), false},
      {"port too big", "65536", 200, pageList("ws://127.0.0.1:1/x"), false},
      {"not a number", "port\n" + port, 200, pageList("ws://127.0.0.1:1/x"), false},
      {"empty file", "", 200, pageList("ws://127.0.0.1:1/x"), false},
      {"no page target", port, 200, R"([{"type":"iframe","webSocketDebuggerUrl":"ws://127.0.0.1:1/x"}])", true},
      {"list failing", port, 500, "{}", true},
      {"list garbage", port, 200, "<html>", true},
      {"handshake refused", port, 200, pageList("ws://127.0.0.1:1/devtools/page/x"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    list.answer(c.status, c.listBody);
    // The endpoint is shared by the cases and its counter keeps growing, so each case compares
    // against its own starting value.
    const int asked = list.requests();
    auto start = std::chrono::steady_clock::now();
    auto b = launchVisualBrowserOnce(ctx, fakeBrowser(c.portFile.c_str()));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(b.ok());
#ifdef _WIN32
    EXPECT_EQ(b.error().message(),
              "専用ブラウザーのローカル接続初期化がタイムアウト（700ms）。起動画面・Windowsのセキュリティ設定・"
              "ブラウザー設定を確認してください");
#else
    EXPECT_EQ(b.error().message(),
              "専用ブラウザーのローカル接続初期化がタイムアウト（700ms）。起動画面・画面（DISPLAY）の設定・"
              "ブラウザー設定を確認してください");
#endif
    EXPECT_TRUE(is(b.error(), errLocalStartupTimeout));
    // The lower bound shows that the attempt used its whole 700 ms. The upper one leaves room for
    // closing the browser: even both limits from SetUp together, 2700 ms, stay below it.
    EXPECT_GE(took, milliseconds(700));
    EXPECT_LT(took, milliseconds(3000));
    if (c.listAsked) {
      EXPECT_GE(list.requests() - asked, 2) << "the start-up stopped polling";
    } else {
      EXPECT_EQ(list.requests(), asked);
    }
    // Depends on the pid file being deleted at the end of each round; otherwise the next case
    // could read the pid of the previous script.
    EXPECT_FALSE(internal::processAlive(fakePid()));
    EXPECT_EQ(testsupport::browserLeftovers(), "");
    ::unlink(joinPath(bin_, "pid").c_str());
  }
}

TEST_F(LaunchTest, ABrowserThatEndsAtOnceFailsAtOnceWithItsLastErrorLine) {
  // A fresh set of timings, so the 700 ms limit from SetUp no longer applies here.
  browserTimings t;
  t.launchLimit = milliseconds(60000);  // only the early end may end these attempts
  setBrowserTimingsForTest(&t);
  std::mutex mu;
  std::vector<std::string> reported;
  // The lock allows for a report that arrives on another thread than the test's.
  setEarlyExitReporter([&](const std::string& m) {
    std::lock_guard<std::mutex> lock(mu);
    reported.push_back(m);
  });
  struct Case {
    std::string name;
    std::string body;
    // The message without the attempt prefix: the reporter gets exactly this, while the returned
    // error has the prefix in front.
    std::string want;
  };
  // The bracketed log prefix must be dropped, and of several lines the last one counts: "no
  // display" prints two and expects only the second. The last case kills itself with SIGSEGV, so a
  // signal number takes the place of the exit code and there is no output to quote.
  const Case cases[] = {
      {"refused as root",
       "echo '[27720:27720:1215/201431.956055:ERROR:zygote_host_impl_linux.cc(103)] Running as root without "
       "--no-sandbox is not supported.' >&2\nexit 1",
       "専用ブラウザーが起動直後に終了しました（終了コード 1）: Running as root without --no-sandbox is not "
       "supported."},
      {"no display",
       "echo '[1:1:1215/1:ERROR:ozone_platform_x11.cc(257)] Missing X server or $DISPLAY' >&2\n"
       "echo '[1:1:1215/1:ERROR:env.cc(253)] The platform failed to initialize.  Exiting.' >&2\nexit 1",
       "専用ブラウザーが起動直後に終了しました（終了コード 1）: The platform failed to initialize.  Exiting."},
      {"silent crash", "kill -SEGV $$", "専用ブラウザーが起動直後に終了しました（シグナル 11、エラー出力なし）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = joinPath(bin_, "ending.sh");
    ASSERT_FALSE(atomicFile(path, "#!/bin/sh\n" + c.body + "\n"));
    ::chmod(path.c_str(), 0700);
    {
      std::lock_guard<std::mutex> lock(mu);
      reported.clear();
    }
    // Not retried: a second attempt would end the same way.
    auto b = launchVisualBrowser(ctx, path);
    ASSERT_FALSE(b.ok());
    // "1/2" shows that two attempts were allowed and that the first one ended the launch.
    EXPECT_EQ(b.error().message(), "専用ブラウザー初期化（1/2回目）: " + c.want);
    EXPECT_FALSE(is(b.error(), errLocalStartupTimeout));
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(reported, std::vector<std::string>{c.want});  // the console's line
  }
  // The reporter refers to `mu` and `reported`, which are local to this test, so it is taken out
  // before they go.
  setEarlyExitReporter(nullptr);
}

TEST_F(LaunchTest, CancellationClosesTheBrowserOfTheAttempt) {
  Context c = Context::withCancel(ctx);
  // Written by the canceller thread and read only after join(), so it needs no lock.
  std::chrono::steady_clock::time_point canceledAt;
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(300));
    canceledAt = std::chrono::steady_clock::now();
    c.cancel();
  });
  // Without a port file the start-up can only wait, so the cancellation at 300 ms arrives well
  // before the 700 ms limit would end the attempt.
  auto b = launchVisualBrowserOnce(c, fakeBrowser(nullptr));
  // Taken before join(), so that waiting for the canceller thread is not counted as part of the
  // launch.
  const auto returnedAt = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "context canceled");
  EXPECT_LT(returnedAt - canceledAt, milliseconds(1000));
  EXPECT_FALSE(internal::processAlive(fakePid()));
}

TEST_F(LaunchTest, AnExecutableThatCannotStartFailsAtOnceWithoutRetry) {
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"/nonexistent/browser",
       "専用ブラウザー初期化（1/2回目）: 通常のChrome/Edgeを起動できません: fork/exec /nonexistent/browser: no such "
       "file or directory"},
      {"", "専用ブラウザー初期化（1/2回目）: 通常のChrome/Edgeを起動できません: exec: \"\": executable file not found "
           "in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto start = std::chrono::steady_clock::now();
    auto b = launchVisualBrowser(ctx, c.path);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().message(), c.want);
    // Below the 700 ms launch limit, so an attempt that waited for the timeout would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(500));
  }
}

TEST(RetryLocalBrowserStartup, RetriesOnlyStartupTimeouts) {
  // %w keeps the wrapped error recognisable to is(), although the message around it differs; the
  // decision to retry depends on that.
  const Error timeout =
      errorf("%w（23s）。起動画面", {Error::of(errLocalStartupTimeout, "専用ブラウザーのローカル接続初期化がタイムアウト")});
  const Error other = Error::msg("通常のChrome/Edgeを起動できません: boom");
  struct Case {
    std::string name;
    // Zero or a negative number still gives one attempt, which is why "zero attempts" expects
    // "1/1" in its message.
    int attempts;
    // Read with at(), so one call too many throws instead of reading past the end; the later
    // comparison of `calls` with the size catches one too few.
    std::vector<Error> results;  // per attempt; success when ok
    std::vector<std::string> stages;
    std::string want;  // empty: success
  };
  const Case cases[] = {
      {"first succeeds", 2, {Error()}, {"connected"}, ""},
      {"timeout then success", 2, {timeout, Error()}, {"retry-local-startup", "connected"}, ""},
      {"two timeouts", 2, {timeout, timeout}, {"retry-local-startup", "failed"},
       "専用ブラウザー初期化（2/2回目）: 専用ブラウザーのローカル接続初期化がタイムアウト（23s）。起動画面"},
      {"other error", 2, {other}, {"failed"}, "専用ブラウザー初期化（1/2回目）: 通常のChrome/Edgeを起動できません: boom"},
      {"zero attempts", 0, {timeout}, {"failed"},
       "専用ブラウザー初期化（1/1回目）: 専用ブラウザーのローカル接続初期化がタイムアウト（23s）。起動画面"},
      {"negative attempts", -3, {Error()}, {"connected"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t calls = 0;
    std::vector<std::string> stages;
    auto r = retryLocalBrowserStartup(
        Context::background(), "/x", c.attempts, milliseconds(5),
        [&](int attempt, const std::string& stage, const Error& err) {
          // Attempts count from 1 and each reports one stage, so the number of stages collected so
          // far gives the expected attempt.
          EXPECT_EQ(attempt, static_cast<int>(stages.size()) + 1);
          EXPECT_EQ(err.ok(), startsWith(stage, "connected-in-"));
          // The successful stage carries the elapsed milliseconds, which vary from run to run;
          // "connected-in-12ms" is stored as "connected" so that the table can name it.
          stages.push_back(startsWith(stage, "connected-in-") && endsWith(stage, "ms") ? "connected" : stage);
        },
        [&](const Context&, const std::string& path) -> Result<BrowserPtr> {
          EXPECT_EQ(path, "/x");
          Error e = c.results.at(calls++);
          if (e) return e;
          return std::make_unique<visualBrowser>();
        });
    EXPECT_EQ(calls, c.results.size());
    EXPECT_EQ(stages, c.stages);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want);
      // The attempt prefix must not hide the kind of error: a timeout has to remain recognisable
      // after wrapping, and other errors must not turn into one.
      EXPECT_EQ(is(r.error(), errLocalStartupTimeout), contains(c.want, "タイムアウト"));
    }
  }
}

TEST(RetryLocalBrowserStartup, AContextThatEndsStopsTheRetry) {
  const Error timeout = Error::of(errLocalStartupTimeout, "専用ブラウザーのローカル接続初期化がタイムアウト");
  Context c = Context::withCancel(Context::background());
  int calls = 0;
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(100));
    c.cancel();
  });
  // The first attempt fails at once and the pause before the next is 5000 ms, so the cancellation
  // at 100 ms falls into the pause. It must end the wait and leave `calls` at 1.
  auto r = retryLocalBrowserStartup(c, "/x", 3, milliseconds(5000), nullptr,
                                    [&](const Context&, const std::string&) -> Result<BrowserPtr> {
                                      ++calls;
                                      return timeout;
                                    });
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_EQ(calls, 1);

  // The context has already ended here and this launcher would succeed, so the error can only come
  // from a check made before the first attempt.
  auto ended = retryLocalBrowserStartup(c, "/x", 3, milliseconds(1), nullptr,
                                        [&](const Context&, const std::string&) -> Result<BrowserPtr> {
                                          ++calls;
                                          return std::make_unique<visualBrowser>();
                                        });
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message(), "context canceled");
  EXPECT_EQ(calls, 1);
}

TEST(LocalPageWS, ReadsTheFirstPageTarget) {
  FakeListEndpoint list;
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;  // the address, or the error message
    bool ok;
  };
  // "Page" with a capital letter must not match, so the type is compared exactly. An empty address
  // counts as no page, with the same message as an empty list.
  const Case cases[] = {
      {"page", 200, pageList("ws://127.0.0.1:9/devtools/page/A"), "ws://127.0.0.1:9/devtools/page/A", true},
      {"other types only", 200, R"([{"type":"service_worker","webSocketDebuggerUrl":"ws://x"}])",
       "表示タブがまだありません", false},
      {"empty address", 200, R"([{"type":"page","webSocketDebuggerUrl":""},{"type":"Page","webSocketDebuggerUrl":"ws://x"}])",
       "表示タブがまだありません", false},
      {"empty list", 200, "[]", "表示タブがまだありません", false},
      {"status", 404, "[]", "debug HTTP 404", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    list.answer(c.status, c.body);
    auto r = localPageWS(Context::background(), list.port());
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error().message());
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want);
  }
  // An object instead of a list, text that is not JSON, and a type that is not a string. These
  // must not be reported as a missing tab, which is the answer for a well-formed list without a
  // page.
  for (std::string garbage : {"{\"type\":\"page\"}", "not json", "[{\"type\":1}]"}) {
    SCOPED_TRACE(garbage);
    list.answer(200, garbage);
    auto r = localPageWS(Context::background(), list.port());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message(), "表示タブがまだありません");
  }
}

TEST(LocalPageWS, AClosedPortIsRefused) {
  int port;
  {
    // Binding a port and giving it up again yields a number that was free a moment ago, so nothing
    // should be listening on it.
    FakeListEndpoint list;
    port = list.port();
  }
  auto r = localPageWS(Context::background(), port);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused");
}

// A closed browser's profile that something still writes into (a killed
// browser that is slow to end on a busy machine): a stand-in thread that
// makes the folder again and again until told to stop.
class ClosedProfileTest : public testsupport::NoBrowserLeftTest {
 protected:
  void SetUp() override {
    NoBrowserLeftTest::SetUp();
    folder_ = joinPath(testsupport::privateTempDir(), "tolvane-studio-visual-closed");
    // Started after folder_ is set, because the thread reads it. It recreates the folder about
    // every 5 ms, so a removal does not last while it runs.
    writer_ = std::thread([this] {
      while (!stop_) {
        (void)makeDirs(joinPath(folder_, "Default/Cache"));
        std::this_thread::sleep_for(milliseconds(5));
      }
    });
  }
  void TearDown() override {
    // The writer has to end before the base class's TearDown, or it could bring the folder back in
    // the meantime.
    stopWriting();
    NoBrowserLeftTest::TearDown();
  }
  // May be called twice, by the test and again by TearDown: after the first join the thread is no
  // longer joinable.
  void stopWriting() {
    stop_ = true;
    if (writer_.joinable()) writer_.join();
  }
  std::string folder_;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

TEST_F(ClosedProfileTest, IsRemovedOnceTheBrowserHasEnded) {
  DoneSignal exited;
  std::atomic<bool> returned{false};
  bool removed = false;
  std::thread remover([&] {
    removed = internal::removeClosedProfile(folder_, exited, {}, milliseconds(20), milliseconds(60000));
    returned = true;
  });
  std::this_thread::sleep_for(milliseconds(300));
  // EXPECT and not ASSERT: returning here would destroy `remover` while it is still joinable and
  // end the program.
  EXPECT_FALSE(returned) << "gave up while the browser was still ending";
  // Writing stops before the end is announced, so nothing can recreate the folder after the final
  // removal.
  stopWriting();
  exited.notify();
  remover.join();
  EXPECT_TRUE(removed);
  EXPECT_FALSE(fileExists(folder_));
}

TEST_F(ClosedProfileTest, GivesUpAfterItsLimitAndLeavesTheRestToTheNextStart) {
  // Never notified, and the writer keeps going, so only the 200 ms limit can end the call.
  DoneSignal neverEnds;
  EXPECT_FALSE(internal::removeClosedProfile(folder_, neverEnds, {}, milliseconds(20), milliseconds(200)));
  stopWriting();
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);  // what the next start's clean-up does
}

class StaleProfilesTest : public testsupport::NoBrowserLeftTest {};

TEST_F(StaleProfilesTest, RemovesOnlyOldFoldersNoRunningProcessUses) {
  const std::string dir = testsupport::privateTempDir() + "-stale";
  ASSERT_FALSE(makeDirs(dir));
  auto folder = [&](const std::string& name, bool old) {
    const std::string path = joinPath(dir, name);
    EXPECT_FALSE(makeDirs(joinPath(path, "Default")));
    EXPECT_FALSE(atomicFile(joinPath(path, "Default/Preferences"), "{}"));
    // Set last, because creating entries in the folder updates its modification time; an earlier
    // change would be lost.
    if (old) {
      timeval times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
      ::utimes(path.c_str(), times);
    }
    return path;
  };
  const std::string crashed = folder("tolvane-studio-visual-AAAAAA", true);
  const std::string crashed2 = folder("tolvane-studio-visual-BBBBBB", true);
  const std::string used = folder("tolvane-studio-visual-CCCCCC", true);
  const std::string locked = folder("tolvane-studio-visual-DDDDDD", true);
  const std::string young = folder("tolvane-studio-visual-EEEEEE", false);
  const std::string other = folder("other-profile", true);
  // The right prefix on a plain file, which must survive because only folders are profiles.
  ASSERT_FALSE(atomicFile(joinPath(dir, "tolvane-studio-visual-file"), "not a folder"));

  // A running process that uses `used` as its profile, and one whose pid the
  // browser's lock in `locked` names.
  DoneSignal exited;
  // The second "sh" becomes $0 and the option a mere positional parameter: the loop ignores it,
  // but it shows in the process's command line. The loop also keeps the shell running, where a
  // lone sleep might replace it and its arguments.
  auto user = platform::startProcess("sh", {"-c", "while :; do sleep 1; done", "sh", "--user-data-dir=" + used},
                                     [exited](int) { exited.notify(); });
  ASSERT_TRUE(user.ok());
  for (int i = 0; i < 200; ++i) {  // until the shell has replaced the spawning copy of this program
    auto cmdline = readFile("/proc/" + std::to_string(*user) + "/cmdline");
    if (cmdline.ok() && contains(*cmdline, "--user-data-dir=")) break;
    std::this_thread::sleep_for(milliseconds(5));
  }
  // One byte is held back so that the name stays terminated even if it is cut off.
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  // The link's target is the host name, a dash and the pid, such as "box-4321"; it need not exist
  // as a file.
  ASSERT_EQ(::symlink((std::string(host) + "-" + std::to_string(*user)).c_str(),
                      joinPath(locked, "SingletonLock").c_str()),
            0);
  // A lock naming a process that is gone does not protect the folder.
  ASSERT_EQ(::symlink((std::string(host) + "-999999999").c_str(), joinPath(crashed2, "SingletonLock").c_str()), 0);
  // Creating the links made both folders young again. Without this, `crashed2` would be kept for
  // its age, and `locked` would survive without its lock being tested.
  for (const std::string& p : {locked, crashed2}) {
    timeval times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ::utimes(p.c_str(), times);
  }

  auto removed = removeStaleVisualProfiles(dir);
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  // Only `crashed` and `crashed2` go. Each of the others has one reason to stay: a process using
  // it, a live lock, its age, its name or not being a folder.
  EXPECT_EQ(*removed, 2);
  EXPECT_FALSE(fileExists(crashed));
  EXPECT_FALSE(fileExists(crashed2));
  EXPECT_TRUE(fileExists(used));
  EXPECT_TRUE(fileExists(locked));
  EXPECT_TRUE(fileExists(young));
  EXPECT_TRUE(fileExists(other));
  EXPECT_TRUE(fileExists(joinPath(dir, "tolvane-studio-visual-file")));

  (void)platform::killProcess(*user);
  exited.waitFor(milliseconds(2000));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  // The folder is gone by now, and that must be an error of the not-found kind, not a count of
  // zero.
  auto missing = removeStaleVisualProfiles(dir);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(isNotFound(missing.error()));
}

}  // namespace
}  // namespace tov
