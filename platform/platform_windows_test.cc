// The Windows platform layer, with tov_test_child.exe (built beside this
// test) standing in for the browser.
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/files.h"
#include "core/text.h"
#include "core/wide_text.h"
#include "platform/platform.h"

namespace tov::platform {
namespace {

namespace fs = std::filesystem;

// When the program's own path is unknown this gives an empty string, which lookPath refuses, so a
// test stops at its start call.
std::string childProgram() {
  auto self = executablePath();
  return self.ok() ? joinPath(folderOf(*self), "tov_test_child.exe") : "";
}

// A fresh folder with a Japanese name in the temporary folder.
class TempDir {
 public:
  TempDir() {
    // The counter is shared by all instances and joined to the process id, so two folders in one
    // test, or two test runs at once, get different names.
    static std::atomic<int> n{0};
    path_ = narrow((fs::temp_directory_path() / fs::path(L"tov-テスト-" + std::to_wstring(::GetCurrentProcessId()) +
                                                         L"-" + std::to_wstring(n++)))
                       .wstring());
    // EXPECT, not ASSERT: a fatal assertion returns from its function, which does not compile in a
    // constructor.
    EXPECT_TRUE(makeDirs(path_).ok());
  }
  ~TempDir() {
    // The error_code form reports failure without throwing a filesystem error out of the
    // destructor; a file still in use just leaves the folder behind.
    std::error_code ec;
    fs::remove_all(fs::path(widen(path_)), ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Waits (bounded) until `path` has content.
std::string awaitFile(const std::string& path) {
  // 500 tries with 10 ms between them give about five seconds. An empty file counts as not written
  // yet, because it can exist before its content does.
  for (int i = 0; i < 500; ++i) {
    auto text = readFile(path);
    if (text.ok() && !text->empty()) return *text;
    ::Sleep(10);
  }
  return "";
}

// A process that can no longer be opened counts as ended. With ms at 0 this only asks for the
// state at this moment.
bool endsWithin(int pid, DWORD ms) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return true;
  bool ended = ::WaitForSingleObject(h, ms) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return ended;
}

long entries(const std::string& folder) {
  return static_cast<long>(std::distance(fs::directory_iterator(fs::path(widen(folder))), fs::directory_iterator()));
}

// Carries an exit code from startProcess's waiter thread to the test. That thread is detached and
// may still be in the callback when the test returns, so the callback holds copies and no pointer
// to this object.
struct Exit {
  DoneSignal done;
  std::shared_ptr<std::atomic<int>> code = std::make_shared<std::atomic<int>>(-1);
  ExitFn fn() {
    return [done = done, code = code](int c) {
      // Stored before the signal, so a test that has waited on done reads the final code and not
      // the initial -1.
      code->store(c);
      done.notify();
    };
  }
};

TEST(StartProcess, ReportsTheExitStatusOfTheStartedProgram) {
  Exit e;
  auto pid = startProcess(childProgram(), {"exit", "7"}, e.fn());
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  EXPECT_GT(*pid, 0);
  ASSERT_TRUE(e.done.waitFor(std::chrono::seconds(20)));
  EXPECT_EQ(e.code->load(), 7);
}

TEST(StartProcess, ArgumentsArriveUnchanged) {
  TempDir dir;
  const std::string out = joinPath(dir.path(), "引数.txt");
  // These take quoteArgument through its branches. The trailing backslash without a blank passes
  // unquoted; in the path with a blank it is doubled, so that it does not escape the closing
  // quote. Two backslashes before a quote become 2*2+1 = 5, and the empty argument becomes a pair
  // of quotes.
  const std::vector<std::string> args = {"plain",    "with space", "quote\"inside", "trailing\\",
                                         "a\\\\\"b", "日本語 テキスト", "C:\\Program Files\\x\\", ""};
  std::vector<std::string> all = {"args", out};
  all.insert(all.end(), args.begin(), args.end());
  Exit e;
  ASSERT_TRUE(startProcess(childProgram(), all, e.fn()).ok());
  ASSERT_TRUE(e.done.waitFor(std::chrono::seconds(20)));
  std::string want;
  // One line per argument, so even the loss of the empty last one would show as a missing line
  // end.
  for (const auto& a : args) want += a + "\n";
  auto got = readFile(out);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, want);
}

TEST(StartProcess, AFolderOrAMissingFileIsAnError) {
  TempDir dir;
  // Both paths contain a separator, so createProcess skips lookPath and the error comes from
  // CreateProcessW itself.
  for (const std::string& path : {dir.path(), joinPath(dir.path(), "chrome.exe")}) {
    SCOPED_TRACE(path);
    auto pid = startProcess(path, {});
    ASSERT_FALSE(pid.ok());
    // Only the start is compared, since the rest is the system's own wording.
    EXPECT_EQ(pid.error().message().rfind("fork/exec " + path + ": ", 0), 0u) << pid.error().message();
  }
}

TEST(KillProcess, EndsTheWholeTreeOfAStartedProgram) {
  TempDir dir;
  const std::string out = joinPath(dir.path(), "grandchild");
  Exit e;
  auto pid = startProcess(childProgram(), {"tree", out}, e.fn());
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  // If the file never fills, awaitFile gives an empty string, atoi makes it 0 and the next check
  // stops the test.
  const int grandchild = std::atoi(awaitFile(out).c_str());
  ASSERT_GT(grandchild, 0);
  // The grandchild must be running before the kill, or its end afterwards would prove nothing.
  ASSERT_FALSE(endsWithin(grandchild, 0));

  EXPECT_TRUE(killProcess(*pid).ok());
  // The callback runs after the waiter has dropped the id from startedProcesses, so the second
  // kill below takes the path that opens a process by id.
  ASSERT_TRUE(e.done.waitFor(std::chrono::seconds(20)));
  EXPECT_TRUE(endsWithin(grandchild, 20000)) << "the grandchild outlived the kill";
  EXPECT_TRUE(killProcess(*pid).ok()) << "a process that is gone is not an error";
  for (int bad : {0, -1}) EXPECT_EQ(killProcess(bad).message(), "プロセスIDが不正です: " + std::to_string(bad));
}

TEST(StartDetachedProcess, StartsWithoutKeepingTheProgram) {
  TempDir dir;
  const std::string out = joinPath(dir.path(), "detached");
  ASSERT_TRUE(startDetachedProcess(childProgram(), {"args", out, "更新"}).ok());
  // No id comes back from this call, so the written file is the evidence that the program ran.
  EXPECT_EQ(awaitFile(out), "更新\n");
  EXPECT_FALSE(startDetachedProcess(joinPath(dir.path(), "missing.exe"), {}).ok());
}

TEST(WaitForProcessExit, SeesDetachedAndOtherProgramsEnd) {
  using namespace std::chrono_literals;
  TempDir dir;
  // A detached program whose id we hold: still running, then ended.
  auto child = startDetachedProcessWithId(childProgram(), {"sleep"});
  ASSERT_TRUE(child.ok()) << child.error().message();
  // A wait that times out leaves the handle in detachedProcesses for the next call.
  EXPECT_FALSE(*waitForProcessExit(*child, 0ms));
  ASSERT_TRUE(killProcess(*child).ok());
  // Seeing the end erases the entry and closes the handle, so the call after this one has to look
  // the id up in the system.
  EXPECT_TRUE(*waitForProcessExit(*child, 10s));
  EXPECT_TRUE(*waitForProcessExit(*child, 0ms)) << "an ended program stays ended";
  // One that ends by itself, and one started the usual way.
  auto quick = startDetachedProcessWithId(childProgram(), {"exit", "0"});
  ASSERT_TRUE(quick.ok());
  EXPECT_TRUE(*waitForProcessExit(*quick, 10s));
  auto sleeper = startProcess(childProgram(), {"sleep"});
  ASSERT_TRUE(sleeper.ok());
  // Programs from startProcess are not in detachedProcesses; the wait opens them by id and closes
  // that handle again each time.
  EXPECT_FALSE(*waitForProcessExit(*sleeper, 50ms));
  ASSERT_TRUE(killProcess(*sleeper).ok());
  EXPECT_TRUE(*waitForProcessExit(*sleeper, 10s));
  EXPECT_FALSE(waitForProcessExit(0, 0ms).ok());
  EXPECT_FALSE(startDetachedProcessWithId(joinPath(dir.path(), "missing.exe"), {}).ok());
  EXPECT_EQ(currentProcessId(), static_cast<int>(::GetCurrentProcessId()));
}

// The updater replaces its own running file: the old one steps aside and
// goes once nothing runs it.
TEST(ReplaceFileAtomically, ReplacesEvenARunningProgramAndLeavesNothingElse) {
  using namespace std::chrono_literals;
  TempDir dir;
  const std::string program = joinPath(dir.path(), "プログラム.exe");
  // Nothing exists at this path yet, so the new file is committed without a rename. The bool has
  // no effect on Windows.
  ASSERT_TRUE(replaceFileAtomically(program, *readFile(childProgram()), true).ok());
  auto running = startProcess(program, {"sleep"});
  ASSERT_TRUE(running.ok()) << running.error().message();
  ASSERT_TRUE(replaceFileAtomically(program, "new", true).ok());
  EXPECT_EQ(*readFile(program), "new");
  ASSERT_TRUE(killProcess(*running).ok());
  // Termination is not immediate, and the old file cannot be removed until the process has really
  // ended.
  ASSERT_TRUE(*waitForProcessExit(*running, 10s));
  // Windows keeps a running program's file; the old one waits under a
  // payload name, which a later start removes (Wine may remove it at once).
  EXPECT_LE(removeTempFilesOlderThan(dir.path(), ".tov-payload-", std::numeric_limits<std::int64_t>::max()), 1);
  EXPECT_EQ(entries(dir.path()), 1);
  // Nothing runs the file now, so the old one is deleted within the call and the count stays at
  // one without a cleanup.
  ASSERT_TRUE(replaceFileAtomically(program, "newer", false).ok());
  EXPECT_EQ(*readFile(program), "newer");
  EXPECT_EQ(entries(dir.path()), 1);
}

TEST(LookPath, FollowsPathextAndSkipsFoldersAndRelativeEntries) {
  TempDir a, b;
  for (const char* name : {"tool.exe", "script.cmd", "noext", "plain.txt"}) {
    ASSERT_TRUE(atomicFile(joinPath(a.path(), name), "x").ok());
  }
  ASSERT_TRUE(atomicFile(joinPath(b.path(), "tool.exe"), "x").ok());
  // A folder with an executable extension, which isFile must turn down.
  ASSERT_TRUE(makeDirs(joinPath(a.path(), "dironly.exe")).ok());
  ::SetEnvironmentVariableW(L"PATHEXT", L".COM;.EXE;.CMD");
  const std::string list = a.path() + ";" + b.path();

  struct Case {
    std::string name, pathList, want;
  };
  // An empty want means the lookup must fail. The tool found in both folders comes from the first;
  // TOOL.EXE is taken as it stands, with no extension added; noext fails because only noext.com,
  // noext.exe and noext.cmd are tried. Relative entries are skipped, quotes around an entry are
  // removed, and a name with a separator ignores the list.
  const Case cases[] = {
      {"tool", list, joinPath(a.path(), "tool.exe")},
      {"TOOL.EXE", b.path(), joinPath(b.path(), "TOOL.EXE")},
      {"script", list, joinPath(a.path(), "script.cmd")},
      {"noext", list, ""},
      {"plain.txt", list, ""},
      {"dironly", list, ""},
      {"tool", "relative;.", ""},
      {"tool", "\"" + b.path() + "\"", joinPath(b.path(), "tool.exe")},
      {joinPath(a.path(), "tool"), "", joinPath(a.path(), "tool.exe")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.pathList);
    auto got = lookPath(c.name, c.pathList);
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      // Compared without case, as Windows file names are: the result keeps the caller's spelling
      // and gets its extension in lower case.
      EXPECT_EQ(toLower(*got), toLower(c.want));
    }
  }
}

TEST(Environment, JapaneseValuesPassAsUtf8) {
  ::SetEnvironmentVariableW(L"TOV_TEST_VALUE", L"保存先フォルダー");
  EXPECT_EQ(getEnv("TOV_TEST_VALUE"), "保存先フォルダー");
  // An unset variable reads the same as an empty one.
  EXPECT_EQ(getEnv("TOV_TEST_UNSET_VALUE"), "");
}

TEST(BrowserSearch, InstallFoldersInTheirOrder) {
  // ProgramFiles(x86) is left out on purpose: the lookup then gives an empty string and that
  // folder adds no paths.
  std::map<std::string, std::string> env{{"ProgramFiles", "C:\\PF"}, {"LocalAppData", "C:\\Users\\u\\AppData\\Local"}};
  auto got = browserInstallPaths([&](const std::string& k) { return env[k]; });
  const std::vector<std::string> want = {
      "C:\\PF\\Google\\Chrome\\Application\\chrome.exe",
      "C:\\PF\\Microsoft\\Edge\\Application\\msedge.exe",
      "C:\\Users\\u\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe",
      "C:\\Users\\u\\AppData\\Local\\Microsoft\\Edge\\Application\\msedge.exe",
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(browserExecutableNames(), (std::vector<std::string>{"chrome.exe", "msedge.exe"}));
}

TEST(UserConfigDir, IsTheLocalApplicationDataFolder) {
  // An environment with nothing in it shows that the folder comes from the system and not from
  // variables.
  auto got = userConfigDir([](const std::string&) { return std::string(); });
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(fs::is_directory(fs::path(widen(*got))));
}

TEST(ExecutablePath, IsTheAbsolutePathOfThisProgram) {
  auto path = executablePath();
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(baseName(*path), "tov_platform_test.exe");
  EXPECT_TRUE(isRegularFile(*path));
  EXPECT_EQ(programFileName(), "TolvaneArchiveStudio.exe");
  EXPECT_EQ(updaterFileName(), "TolvaneUpdater.exe");
}

}  // namespace
}  // namespace tov::platform
