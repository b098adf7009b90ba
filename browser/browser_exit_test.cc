/*
 * Checks the early-exit texts in two ways. The first tests feed an ErrorTail by hand and compare
 * the resulting strings. The AppBrowserTest cases start a real shell script in place of the
 * browser and watch whether the failure callback runs. That callback arrives on another thread, so
 * those tests wait for a signal or for the process to end before they look at the result.
 */
#include "browser/browser_exit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "platform/platform.h"
#include "tests/support/browser_env.h"

namespace tov {
namespace {

using std::chrono::milliseconds;

// A full log line with its bracketed prefix; the tests expect only the text after "] " to come
// back.
constexpr std::string_view kRootRefusal =
    "[27720:27720:1215/201431.956055:ERROR:content/browser/zygote_host/zygote_host_impl_linux.cc:103] Running as "
    "root without --no-sandbox is not supported. See https://crbug.com/638180.";

TEST(LastErrorLine, PrefersTheLastLoggedErrorAndDropsItsPrefix) {
  struct Case {
    std::string name;
    std::string output;
    std::string want;
  };
  // The cases fix the order of preference: the last ERROR or FATAL line wins even when a warning
  // or plain text follows it, and only without one does the last line count, trimmed. One line
  // ends in \r\n and another has no line end at all.
  const Case cases[] = {
      {"nothing written", "", ""},
      {"one logged error", std::string(kRootRefusal) + "\n",
       "Running as root without --no-sandbox is not supported. See https://crbug.com/638180."},
      {"the last error, not a later warning or plain line",
       "[1:1:1215/1:ERROR:a.cc:1] first\r\n[1:1:1215/1:ERROR:b.cc:2] second\n[1:1:1215/1:WARNING:c.cc:3] w\nplain\n",
       "second"},
      {"a fatal line counts", "[1:1:1215/1:FATAL:a.cc:1] gone\n", "gone"},
      {"no logged error: the last line", "/usr/bin/chromium: 9: [: unexpected operator\n  last words  \n\n",
       "last words"},
      {"a line without its end", "[1:1:1215/1:ERROR:a.cc:1] cut off", "cut off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ErrorTail tail;
    // Output arrives in pieces that cut lines anywhere.
    for (size_t i = 0; i < c.output.size(); i += 7) tail.add(std::string_view(c.output).substr(i, 7));
    EXPECT_EQ(lastErrorLine(tail), c.want);
  }
}

TEST(ErrorTail, KeepsOnlyTheEndAndDropsALineCutByTheLimit) {
  platform::ErrorTail tail;
  // The text is six bytes longer than kKeep, so the row of x loses its beginning. What is left of
  // it must not pass for a complete line.
  tail.add(std::string(platform::ErrorTail::kKeep, 'x') + "\nlast\n");
  EXPECT_EQ(tail.lines(), std::vector<std::string>{"last"});
}

TEST(EarlyExitDetail, NamesHowTheBrowserEnded) {
  platform::ErrorTail silent;
  platform::ErrorTail refusing;
  refusing.add(std::string(kRootRefusal) + "\n");
  // Wait statuses as Linux encodes them: the exit code sits in the second byte, so 1 << 8 is exit
  // code 1, while a bare 9 in the low bits means killed by signal 9.
  EXPECT_EQ(earlyExitDetail(1 << 8, refusing),
            "（終了コード 1）: Running as root without --no-sandbox is not supported. See https://crbug.com/638180.");
  EXPECT_EQ(earlyExitDetail(3 << 8, silent), "（終了コード 3、エラー出力なし）");
  EXPECT_EQ(earlyExitDetail(9, silent), "（シグナル 9、エラー出力なし）");
  EXPECT_EQ(earlyExitDetail(0, silent), "（終了コード 0、エラー出力なし）");
}

// The app window's browser: a stand-in script that reports its environment
// and ends as told.
class AppBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::privateTempDir() + "-app";
    // An Error converts to true when something failed, hence ASSERT_FALSE for success.
    ASSERT_FALSE(makeDirs(dir_));
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Writes an executable script that first stores the two environment variables as "config|cache"
  // in the file `env`, then runs `body`. The variables are recorded before `body` can exit.
  std::string script(const std::string& body) {
    const std::string path = joinPath(dir_, "browser.sh");
    EXPECT_FALSE(atomicFile(path, "#!/bin/sh\nprintf '%s|%s' \"$CHROME_CONFIG_HOME\" \"$XDG_CACHE_HOME\" > '" +
                                      joinPath(dir_, "env") + "'\n" + body + "\n"));
    ::chmod(path.c_str(), 0700);
    return path;
  }
  std::string dir_;
};

TEST_F(AppBrowserTest, AFailureAtOnceIsReportedWithTheLastErrorLine) {
  std::mutex mu;
  std::vector<std::string> reports;
  DoneSignal reported;
  const std::string profile = joinPath(dir_, "ui-browser-profile");
  auto pid = startAppBrowser(script("echo '" + std::string(kRootRefusal) + "' >&2\nexit 1"), {"--app=x"}, profile,
                             [&](const std::string& detail) {
                               // Runs on another thread, so `reports` is touched only under `mu`,
                               // here and in the check below.
                               std::lock_guard<std::mutex> lock(mu);
                               reports.push_back(detail);
                               reported.notify();
                             });
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  // Without this wait the test could read `reports` and the `env` file before the script has run.
  ASSERT_TRUE(reported.waitFor(milliseconds(10000)));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(reports, std::vector<std::string>{"（終了コード 1）: Running as root without --no-sandbox is not "
                                              "supported. See https://crbug.com/638180."});
  // Its crash reports and caches go into its own profile.
  auto env = readFile(joinPath(dir_, "env"));
  ASSERT_TRUE(env.ok());
  // The browser's directories must lie inside the given profile, not in the user's home.
  EXPECT_EQ(*env, joinPath(profile, ".config") + "|" + joinPath(profile, ".cache"));
}

TEST_F(AppBrowserTest, AHandOverOrALateEndIsNoFailure) {
  struct Case {
    std::string name;
    std::string body;
    milliseconds quick;
  };
  // The first case ends well inside its 15 seconds but with status 0. The second fails with status
  // 1, but a limit of 0 makes any end a late one. Each therefore exercises a different reason for
  // staying silent.
  const Case cases[] = {
      {"handed to a window already open", "echo 'Opening in existing browser session.' >&2\nexit 0",
       milliseconds(15000)},
      {"failing after the first moments", "echo 'late' >&2\nexit 1", milliseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Atomic because the callback would increment it from another thread.
    std::atomic<int> reports{0};
    auto pid = startAppBrowser(script(c.body), {}, joinPath(dir_, "p"), [&](const std::string&) { ++reports; },
                               c.quick);
    ASSERT_TRUE(pid.ok());
    // The process must be gone first; a count of 0 while it still runs would prove nothing.
    auto ended = platform::waitForProcessExit(*pid, milliseconds(10000));
    ASSERT_TRUE(ended.ok() && *ended);
    std::this_thread::sleep_for(milliseconds(300));  // room for a wrong report to arrive
    EXPECT_EQ(reports.load(), 0);
  }
}

}  // namespace
}  // namespace tov
