/*
 * Checks the start-up decisions and the opening of the app window against throw-away folders.
 * Lookups get their variables from a map and their programs from files made on the spot, so a
 * result doesn't depend on what the machine has installed. The table tests run one case per loop
 * turn and name it with SCOPED_TRACE, which tells failing rows apart. Folder rules and process
 * starts differ by system, so those tests exist in a Windows and a non-Windows form under the same
 * suite names.
 */
#include "app/settle.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/open_ui.h"
#include "core/files.h"
#include "core/fs_path.h"
#include "core/text.h"
#ifdef _WIN32
#include "core/wide_text.h"
#endif

namespace tov {
namespace {

namespace fs = std::filesystem;

// A new, uniquely named folder that lives as long as the object; the destructor removes it with
// everything inside, so files put there need no clean-up of their own.
class TempDir {
 public:
  TempDir() {
    path_ = makeUniqueFolder(systemTempDir(), "tov-settle-").value();
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
#ifndef _WIN32
  // An executable file `name` in this folder.
  std::string program(const std::string& name) const {
    std::string p = joinPath(path_, name);
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which doesn't compile
    // in a function that returns a string.
    EXPECT_TRUE(atomicFile(p, "#!/bin/sh\n").ok());
    ::chmod(p.c_str(), 0755);
    return p;
  }
#endif

 private:
  std::string path_;
};

// An environment made of `vars` alone. The returned function owns the map, so it stays usable
// after the call, and a name that isn't in the map reads as an empty string.
platform::EnvFn envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// The Linux folders and search rules; settle_windows_test.cc has Windows'.
#ifndef _WIN32
TEST(ChooseDataFolder, FlagThenLocalAppDataThenUserConfig) {
  struct Case {
    std::string flag;
    std::map<std::string, std::string> env;
    std::string want;  // empty: an error
  };
  // Each row drops the source that won before it: the flag beats LOCALAPPDATA, that beats
  // XDG_CONFIG_HOME, that beats HOME. HOME alone gives /h/.config as the base, and with no
  // variable at all the call must fail.
  const Case cases[] = {
      {"rel/data", {{"LOCALAPPDATA", "/l"}}, "rel/data"},  // used unchanged
      {"", {{"LOCALAPPDATA", "/l"}, {"XDG_CONFIG_HOME", "/x"}}, "/l/TolvaneArchiveStudio"},
      {"", {{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/x/TolvaneArchiveStudio"},
      {"", {{"HOME", "/h"}}, "/h/.config/TolvaneArchiveStudio"},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("flag=" + c.flag + " want=" + c.want);
    auto got = chooseDataFolder(c.flag, envOf(c.env));
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(),
                "ユーザー設定フォルダーを決められません（XDG_CONFIG_HOMEもHOMEも絶対パスで設定されていません）");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(FindBrowser, SkipsUnusableOverrideAndSearchesPathThenInstallFolders) {
  // `bin` plays the folder on the PATH and `opt` the install location, so the path that comes back
  // shows which search step found it.
  TempDir bin, opt;
  std::string chromium = bin.program("chromium");
  bin.program("microsoft-edge");  // later in the name order than chromium
  std::string installed = opt.program("chrome");
  std::string named = opt.program("my-browser");
  const std::vector<std::string> names = {"google-chrome", "chromium", "microsoft-edge"};
  // A missing entry and a folder stand before the real file, so getting `installed` proves that
  // both were passed over.
  const std::vector<std::string> installs = {joinPath(opt.path(), "missing"), opt.path(), installed};

  struct Case {
    std::string label;
    std::map<std::string, std::string> env;
    std::vector<std::string> installPaths;
    std::string want;
  };
  // Where the override is unusable, the PATH search decides: google-chrome isn't in `bin`, so the
  // second name, chromium, wins although microsoft-edge is there too.
  const Case cases[] = {
      {"override names a file", {{"TOLVANE_BROWSER", named}, {"PATH", bin.path()}}, installs, named},
      {"override names a folder", {{"TOLVANE_BROWSER", opt.path()}, {"PATH", bin.path()}}, installs, chromium},
      {"override names a missing file",
       {{"TOLVANE_BROWSER", joinPath(opt.path(), "gone")}, {"PATH", bin.path()}}, installs, chromium},
      {"no PATH hit: first install path that is a file", {{"PATH", "/nonexistent"}}, installs, installed},
      {"nothing anywhere", {{"PATH", ""}}, {joinPath(opt.path(), "missing")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // All three fields are given, so none of the defaults that search this machine takes effect.
    BrowserSearch search{envOf(c.env), names, c.installPaths};
    EXPECT_EQ(findBrowser(search), c.want);
  }
}

#else
TEST(ChooseDataFolder, FlagThenLocalAppDataThenTheSystemsFolder) {
  EXPECT_EQ(*chooseDataFolder("rel\\data", envOf({{"LOCALAPPDATA", "C:\\l"}})), "rel\\data");
  // The user name in this path isn't ASCII; it must come through the join unchanged.
  EXPECT_EQ(*chooseDataFolder("", envOf({{"LOCALAPPDATA", "C:\\Users\\利用者\\AppData\\Local"}})),
            "C:\\Users\\利用者\\AppData\\Local\\TolvaneArchiveStudio");
  // Without LOCALAPPDATA the system names the folder.
  auto fallback = chooseDataFolder("", envOf({}));
  ASSERT_TRUE(fallback.ok()) << fallback.error().message();
  EXPECT_EQ(baseName(*fallback), "TolvaneArchiveStudio");
  // chooseDataFolder creates nothing, so only the parent of the returned path is expected to
  // exist.
  EXPECT_TRUE(fs::is_directory(fsPath(folderOf(*fallback))));
}

TEST(FindBrowser, SkipsFoldersAndSearchesPathThenInstallFoldersInOrder) {
  TempDir bin, pf, local;
  const std::string onPath = joinPath(bin.path(), "msedge.exe");
  ASSERT_TRUE(atomicFile(onPath, "x").ok());
  // A chrome.exe that is a folder is no browser; the Edge beside it is.
  ASSERT_TRUE(makeDirs(joinPath(pf.path(), "Google\\Chrome\\Application\\chrome.exe")).ok());
  const std::string edge = joinPath(pf.path(), "Microsoft\\Edge\\Application\\msedge.exe");
  ASSERT_TRUE(atomicFile(edge, "x").ok());
  const std::string chrome = joinPath(local.path(), "Google\\Chrome\\Application\\chrome.exe");
  ASSERT_TRUE(atomicFile(chrome, "x").ok());

  struct Case {
    std::string label;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // In the third row PATH is `pf` itself, which holds no browser directly, so the search moves on
  // to the install paths: chrome.exe under `pf` is a folder, and Edge beside it wins over Chrome
  // in `local`. In the fourth, `bin` does hold msedge.exe, but not in the
  // Microsoft\Edge\Application subfolder an install path points to.
  const Case cases[] = {
      {"override names a file", {{"TOLVANE_BROWSER", chrome}, {"PATH", bin.path()}}, chrome},
      {"override names a folder", {{"TOLVANE_BROWSER", pf.path()}, {"PATH", bin.path()}}, onPath},
      {"no PATH hit: Program Files before LocalAppData, folders skipped",
       {{"PATH", pf.path()}, {"ProgramFiles", pf.path()}, {"LocalAppData", local.path()}}, edge},
      {"only LocalAppData", {{"ProgramFiles(x86)", bin.path()}, {"LocalAppData", local.path()}}, chrome},
      {"nothing anywhere", {{"PATH", bin.path() + "\\none"}, {"ProgramFiles", bin.path()}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const platform::EnvFn env = envOf(c.env);
    // The install paths are derived from the same `env`, so ProgramFiles and LocalAppData are the
    // row's folders and not the machine's.
    BrowserSearch search{env, platform::browserExecutableNames(), platform::browserInstallPaths(env)};
    // Windows file names ignore case, so a result that differs from the expected path only in
    // letter case is accepted.
    EXPECT_TRUE(toLower(findBrowser(search)) == toLower(c.want)) << findBrowser(search);
  }
}
#endif

TEST(RandToken, FortyEightLowercaseHexDigitsAndNewEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto token = randToken();
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(token->size(), 48u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    seen.insert(*token);
  }
  // A set drops duplicates, so 8 entries after 8 calls mean that no token repeated; with 192
  // random bits a chance repeat is out of the question.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(ReadLastVisit, AcceptsTrimmedRfc3339AndIgnoresEverythingElse) {
  using std::chrono::milliseconds;
  const TimePoint may1 = *parseTime("2024-05-01T10:00:00Z");
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    TimePoint want;
  };
  // The second row is the same instant as `may1`: 19:00 at +09:00 is 10:00 UTC. An empty file must
  // give the zero time just as a missing one does.
  const Case cases[] = {
      {"2024-05-01T10:00:00.5Z\n", may1 + milliseconds(500)},
      {"  2024-05-01T19:00:00+09:00\r\n", may1},
      {"yesterday\n", TimePoint{}},
      {"", TimePoint{}},
      {std::nullopt, TimePoint{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("(no file)"));
    // A new folder for each row, so the row without a file can't pick up one written by an earlier
    // row.
    TempDir dir;
    if (c.content) {
      ASSERT_TRUE(atomicFile(joinPath(dir.path(), "last-visit.txt"), *c.content).ok());
    }
    EXPECT_EQ(readLastVisit(dir.path()), c.want);
  }
}

TEST(OpenAppUI, WithoutBrowserFailsAndCreatesNothing) {
  TempDir dir;
  auto pid = openAppUI("", dir.path(), "http://127.0.0.1:1/");
  ASSERT_FALSE(pid.ok());
  EXPECT_EQ(pid.error().message(), "Chrome/Edgeが見つかりません");
  // This is the profile folder a successful start creates, as the next test shows; a failed one
  // must not leave it behind.
  EXPECT_FALSE(fileExists(joinPath(dir.path(), "ui-browser-profile")));
}

#ifdef _WIN32
// A small test program stands in for the browser: it writes the arguments it
// got to the file TOV_TEST_CHILD_ARGS names.
TEST(OpenAppUI, StartsTheBrowserWithItsOwnProfileAndAppArguments) {
  TempDir dir;
  auto self = platform::executablePath();
  ASSERT_TRUE(self.ok());
  // The child program is located from this test's own executable: one folder up, then into
  // `platform`. The build's output layout has to keep that relation.
  const std::string browser = joinPath(folderOf(folderOf(*self)), "platform\\tov_test_child.exe");
  const std::string folder = joinPath(dir.path(), "データ");
  // The variable must be set before the start, because a child process receives its environment
  // when it is created. It is cleared afterwards so that later children don't inherit it.
  const std::string args = joinPath(dir.path(), "args.txt");
  ::SetEnvironmentVariableW(L"TOV_TEST_CHILD_ARGS", widen(args).c_str());
  auto pid = openAppUI(browser, folder, "http://127.0.0.1:5/");
  ::SetEnvironmentVariableW(L"TOV_TEST_CHILD_ARGS", nullptr);
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  EXPECT_GT(*pid, 0);
  std::string got;
  // The child runs on its own, so its output is polled: up to 500 tries with 10 ms pauses, about 5
  // seconds. A file that can't be read yet counts as empty.
  for (int i = 0; i < 500 && got.empty(); ++i) {
    auto text = readFile(args);
    got = text.ok() ? *text : "";
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string profile = joinPath(folder, "ui-browser-profile");
  EXPECT_EQ(got, "--no-first-run\n--no-default-browser-check\n--new-window\n"
                 "--window-size=1400,940\n--user-data-dir=" + profile +
                 "\n--app=http://127.0.0.1:5/\n");
  EXPECT_TRUE(fs::is_directory(fsPath(profile)));
}
#else
TEST(OpenAppUI, StartsTheBrowserWithItsOwnProfileAndAppArguments) {
  TempDir dir;
  // A stand-in browser that writes its arguments, one per line, into a FIFO;
  // opening the FIFO for reading waits until it has started.
  std::string fifo = joinPath(dir.path(), "args");
  // The FIFO has to exist before the browser starts; otherwise the script's redirection would
  // create an ordinary file of that name, and reading it would no longer wait for the script.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string browser = joinPath(dir.path(), "browser");
  // The shell's printf reuses its format for each argument, and the quoted "$@" keeps an argument
  // with spaces whole, so one line is one argument.
  ASSERT_TRUE(atomicFile(browser, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + fifo + "\n").ok());
  ::chmod(browser.c_str(), 0755);

  auto pid = openAppUI(browser, dir.path(), "http://127.0.0.1:5/");
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  EXPECT_GT(*pid, 0);
  auto args = readFile(fifo);
  ASSERT_TRUE(args.ok()) << args.error().message();

  std::string profile = joinPath(dir.path(), "ui-browser-profile");
  EXPECT_EQ(*args, "--no-first-run\n--no-default-browser-check\n--new-window\n"
                   "--window-size=1400,940\n--user-data-dir=" + profile +
                   "\n--app=http://127.0.0.1:5/\n");
  struct stat st;
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask keeps the permission bits and drops the file type; 0700 means that only the owner can
  // enter the profile.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}
#endif

}  // namespace
}  // namespace tov
