// Runs the built program the way the operator starts it and checks what it
// prints, what it serves and how it ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "archive/testing/archive_doc.h"
#include "core/files.h"
#include "core/version.h"

// POSIX leaves this declaration to the program; Studio copies the child's environment from it.
extern char** environ;

namespace tov {
namespace {

namespace fs = std::filesystem;

// One run of the program as a child process, its standard output and error on pipes. Tests read
// the banner with line(), then call stop() and wait() and read what is left. The destructor kills
// and reaps a child that was not waited for, so a test that returns early at an ASSERT leaves no
// process behind.
class Studio {
 public:
  // Starts the program with `args`; TOLVANE_BROWSER names a harmless file so
  // the banner does not depend on the browsers installed here.
  // Variables named in `unset` are left out of its environment; `set`
  // ("NAME=value") is added to it.
  explicit Studio(const std::vector<std::string>& args, const std::vector<std::string>& unset = {},
                  const std::vector<std::string>& set = {}) {
    int out[2], err[2];
    // Close-on-exec keeps these four descriptors out of the child. The copies that dup2 makes as 1
    // and 2 do not carry the flag and stay open there.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> env = set;
    if (std::find(unset.begin(), unset.end(), "TOLVANE_BROWSER") == unset.end()) env.push_back("TOLVANE_BROWSER=/bin/true");
    for (char** e = environ; *e; ++e) {
      std::string_view var(*e);
      // An inherited TOLVANE_BROWSER is dropped in every case, so the child sees only a value
      // added above or through `set`.
      bool keep = var.rfind("TOLVANE_BROWSER=", 0) != 0;
      // The "=" belongs to the match: "DISPLAY" removes "DISPLAY=:0" but would keep a variable
      // whose name merely starts that way.
      for (const std::string& name : unset) keep = keep && var.rfind(name + "=", 0) != 0;
      if (keep) env.push_back(*e);
    }
    std::vector<char*> envp, argv = {const_cast<char*>(TOV_STUDIO_BINARY)};
    // envp points into the strings of env, so env must not change between here and the spawn. Both
    // pointer arrays end with a null, as exec requires.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, TOV_STUDIO_BINARY, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends are closed by now; if they stayed open, reads would never reach end
    // of file after the child is gone.
    out_ = ::fdopen(out[0], "r");
    errFd_ = err[0];
  }
  ~Studio() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_) std::fclose(out_);
    if (errFd_ >= 0) ::close(errFd_);
  }

  // The next line of standard output without its "\n"; empty at the end.
  std::string line() {
    // getline allocates the buffer, and may do so even when it reads nothing, so it is freed on
    // both paths.
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n = ::getline(&buf, &cap, out_);
    std::string s = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    std::free(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Blocks until the child closes its output. An empty line ends it too, because line() returns an
  // empty string for both.
  std::string restOfStdout() {
    std::string all;
    for (std::string l; !(l = line()).empty();) all += l + "\n";
    return all;
  }
  // Reads to end of file, so call it after wait() or for a child that ends by itself; on a serving
  // studio it would block.
  std::string stderrText() {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(errFd_, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    return all;
  }
  // The exit status; -signal when a signal ended it.
  int wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    // Marks the child as reaped: the destructor must not signal a process id that the system may
    // have given to another process.
    pid_ = 0;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  }
  // Only sends the signal. The tests then expect -SIGTERM from wait(), which means death by the
  // signal, not an exit status.
  void stop() { ::kill(pid_, SIGTERM); }

 private:
  pid_t pid_ = 0;
  FILE* out_ = nullptr;
  int errFd_ = -1;
};

// A folder of the test's own, removed with its contents. Declare it before the Studio that uses
// it: destruction runs in reverse, so the child is gone before its data folder is deleted.
class TempDir {
 public:
  TempDir() {
    path_ = makeUniqueFolder(systemTempDir(), "tov-process-").value();
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A listening socket on an ephemeral loopback port, closed on destruction.
struct BusyPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  BusyPort() {
    // sin_port stays 0, so bind picks a free port, and getsockname writes the chosen one back into
    // `a`.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~BusyPort() { ::close(fd); }
};

// Returns the raw answer with status line and headers, or an empty string when the connection
// fails. "Connection: close" makes the server end the connection, and that is what ends the
// receive loop.
std::string httpGet(int port, const std::string& path, const std::string& token = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      (token.empty() ? "" : "\r\nX-Tov-Token: " + token) + "\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The first banner line: the product with the build's version, then the
// address.
const std::regex kBanner("Tolvane Archive Studio v" + std::regex_replace(std::string(kVersion), std::regex("\\."), "\\.") +
                         R"(: http://127\.0\.0\.1:(\d+)/)");
// Date and time at the head of a log line. Tests replace it with nothing, so the expected texts
// hold whenever they run.
const std::regex kLogPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST(Studio, ServesTheUIAtTheAddressItPrints) {
  TempDir tmp;
  const std::string data = tmp.path() + "/nested/data";
  // Port 0 lets the system choose, so the real port has to come from the banner. The flags cover
  // both "-name value" and "--name=value".
  Studio studio({"-no-open", "-data", data, "--port=0"});

  std::smatch m;
  // The match results keep iterators into this string, so it must be a named variable that lives
  // as long as `m` is used.
  std::string banner = studio.line();
  ASSERT_TRUE(std::regex_match(banner, m, kBanner))
      << banner;
  int port = std::stoi(m[1]);
  EXPECT_GT(port, 0);
  EXPECT_EQ(studio.line(), "Data: " + data);

  struct stat st;
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // Neither "nested" nor "data" existed before the start; the data folder must be open to its
  // owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string page = httpGet(port, "/");
  EXPECT_EQ(page.rfind("HTTP/1.1 200 ", 0), 0u) << page.substr(0, 200);
  // 48 hex digits, that is a token of 24 bytes.
  EXPECT_TRUE(std::regex_search(page, std::regex("data-token=\"[0-9a-f]{48}\""))) << page;

  studio.stop();
  EXPECT_EQ(studio.wait(), -SIGTERM);
  EXPECT_EQ(studio.restOfStdout(), "") << "no third banner line when a browser is known";
  EXPECT_EQ(studio.stderrText(), "");
  // openAppUI creates this folder before it starts a browser, so its absence shows that no app
  // window was attempted.
  EXPECT_FALSE(fs::exists(data + "/ui-browser-profile")) << "-no-open starts no window";
}

TEST(Studio, WithoutADisplayItSaysWhereToOpenTheUI) {
  TempDir tmp;
  // -no-open is left out here, so the program gets as far as deciding whether a window can be
  // shown.
  Studio studio({"-data", tmp.path(), "-port", "0"}, {"DISPLAY", "WAYLAND_DISPLAY"});
  std::smatch m;
  std::string banner = studio.line();
  ASSERT_TRUE(std::regex_match(banner, m, kBanner)) << banner;
  const std::string address = "http://127.0.0.1:" + std::string(m[1]) + "/";
  EXPECT_EQ(httpGet(std::stoi(m[1]), "/").rfind("HTTP/1.1 200 ", 0), 0u);
  studio.stop();
  EXPECT_EQ(studio.wait(), -SIGTERM);
  EXPECT_EQ(std::regex_replace(studio.stderrText(), kLogPrefix, ""),
            "画面（DISPLAY）がないためウィンドウを開けません。次のアドレスをブラウザーで開いてください: " + address +
                "\n");
  EXPECT_FALSE(fs::exists(tmp.path() + "/ui-browser-profile")) << "no window was tried";
}

TEST(Studio, AsRootItSaysTheBrowserNeedsANormalUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only as root";
  TempDir tmp;
  // The other tests name a browser in TOLVANE_BROWSER and expect no such notice, even as root;
  // leaving the variable out brings it up.
  Studio studio({"-no-open", "-data", tmp.path(), "-port", "0"}, {"TOLVANE_BROWSER"});
  std::smatch m;
  std::string banner = studio.line();
  ASSERT_TRUE(std::regex_match(banner, m, kBanner)) << banner;
  // The notice is logged after the banner and before serving starts: an answered request proves it was written.
  EXPECT_EQ(httpGet(std::stoi(m[1]), "/").rfind("HTTP/1.1 200 ", 0), 0u);
  studio.stop();
  EXPECT_EQ(studio.wait(), -SIGTERM);
  EXPECT_EQ(std::regex_replace(studio.stderrText(), kLogPrefix, ""),
            "管理者（root）としては Chromium が起動しません（収集用ブラウザーも同じです）。通常のユーザーで起動するか、"
            "--no-sandbox を付けるラッパーを TOLVANE_BROWSER に指定してください（README）\n");
}

TEST(Studio, OneStudioPerDataFolder) {
  TempDir tmp;
  const std::string data = tmp.path();
  // A lock file a killed studio left behind is taken over.
  ASSERT_TRUE(atomicFile(data + "/studio.lock", "http://127.0.0.1:1/").ok());
  Studio first({"-no-open", "-data", data, "-port", "0"});
  std::smatch m;
  std::string banner = first.line();
  ASSERT_TRUE(std::regex_match(banner, m, kBanner)) << banner;
  const std::string address = "http://127.0.0.1:" + std::string(m[1]) + "/";

  // A second start on the same folder names the running one and ends; its
  // start-up touches nothing of the folder.
  ASSERT_TRUE(appendLine(data + "/.tov-a1b2c3.tmp", "{", false).ok());
  Studio second({"-no-open", "-data", data, "-port", "0"});
  // No stop() is needed: the second start ends by itself with status 1, and its output waits in
  // the pipes until it is read.
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.restOfStdout(), "");
  EXPECT_EQ(std::regex_replace(second.stderrText(), kLogPrefix, ""),
            "このデータフォルダーは別のスタジオが使用中です（" + address + "）：" + data + "\n");
  // A start that goes ahead deletes such a file, as the next test shows, so its survival means the
  // second start ended before that step.
  EXPECT_TRUE(fs::exists(data + "/.tov-a1b2c3.tmp"));
  EXPECT_EQ(httpGet(std::stoi(m[1]), "/").rfind("HTTP/1.1 200 ", 0), 0u) << "the first one serves on";
  first.stop();
  EXPECT_EQ(first.wait(), -SIGTERM);
}

TEST(Studio, StartUpRemovesLeftoverTemporariesAndSurvivesAnEmptyCatalog) {
  TempDir tmp;
  const std::string data = tmp.path();
  ASSERT_TRUE(appendLine(data + "/.tov-a1b2c3.tmp", "{\"queue\":[\n", false).ok());
  ASSERT_TRUE(atomicFile(data + "/active.json", "").ok());
  Studio studio({"-no-open", "-data", data});
  std::smatch m;
  std::string banner = studio.line();
  ASSERT_TRUE(std::regex_match(banner, m, kBanner))
      << banner;
  // An empty catalog is not fatal: the page is still served, and the failure shows only as the
  // single log line checked below.
  EXPECT_EQ(httpGet(std::stoi(m[1]), "/").rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_FALSE(fs::exists(data + "/.tov-a1b2c3.tmp"));
  EXPECT_EQ(*readFile(data + "/active.json"), "") << "a failed load changes no file";
  studio.stop();
  EXPECT_EQ(studio.wait(), -SIGTERM);
  EXPECT_EQ(std::regex_replace(studio.stderrText(), kLogPrefix, ""),
            "保存データを読み込めません（元ファイルは保全）：JSON構文エラー: 中身がありません（1行1列）\n");
}

// The JSON reader's kernel is chosen at start from the CPU; a test's own
// setting forces another one, and every kernel this CPU runs loads a
// document to the same answers.
TEST(Studio, EveryJsonKernelLoadsTheSameArchive) {
  using namespace testing;
  TempDir tmp;
  const std::string data = tmp.path();
  // Long texts with escapes and characters of every length, so block edges
  // of every kernel fall inside them.
  ArchiveDoc doc = ArchiveDoc::empty();
  for (int n = 1; n <= 120; ++n) {
    // The run of 'a' is 0 to 36 bytes long (n = 40 gives 3), which shifts the quote, the backslash
    // and the characters of two, three and four bytes to different offsets.
    std::string line = std::string(static_cast<size_t>(n % 37), 'a') + "「引用\"と\\」と\u00e9と😀と\t" + std::to_string(n);
    doc.queue(n, "ページ" + std::to_string(n) + line);
    // Every third page is completed with a record: 120 / 3 = 40, the count looked for in the stats
    // below.
    if (n % 3 == 0) {
      doc.completed(n).record(extensionRecord(transcriptURL(n), "表示中", {line, line + line, "短い"}, "花子"));
    }
    // Twelve characters; those at 30, 60, 90 and 120 belong to pages that also have a record.
    if (n % 10 == 0) doc.character("k" + std::to_string(n), "人物" + line).owners(transcriptURL(n), {"k" + std::to_string(n)});
  }
  ASSERT_TRUE(atomicFile(data + "/snapshot-kernels.json", doc.str()).ok());
  ASSERT_TRUE(atomicFile(data + "/active.json", "{\"active\":\"snapshot-kernels\"}").ok());

  // Runs one studio with the given kernel (empty: the program's own choice) and returns each path
  // with its body, so comparing two strings compares all the answers. The studio must end before
  // the next call, because a data folder admits only one at a time.
  auto answers = [&](const std::string& kernel, std::string* note) {
    Studio studio({"-no-open", "-data", data, "-port", "0"}, {},
                  kernel.empty() ? std::vector<std::string>{} : std::vector<std::string>{"TOLVANE_TEST_JSON_KERNEL=" + kernel});
    std::smatch m;
    std::string banner = studio.line();
    EXPECT_TRUE(std::regex_match(banner, m, kBanner)) << banner;
    // ASSERT cannot be used in a lambda that returns a value, so this leaves by hand before m[1]
    // is converted to a number.
    if (m.empty()) return std::string();
    const int port = std::stoi(m[1]);
    std::smatch t;
    // The page carries the token that the API requests below send back. Like the banner, it stays
    // in a named string because `t` points into it.
    const std::string page = httpGet(port, "/");
    static const std::regex kToken("data-token=\"([0-9a-f]+)\"");
    EXPECT_TRUE(std::regex_search(page, t, kToken));
    std::string out;
    for (const char* path : {"/api/stats", "/api/characters", "/api/events?limit=500",
                             "/api/events?q=%E5%BC%95%E7%94%A8&limit=500"}) {
      const std::string res = httpGet(port, path, t[1]);
      // Keeps only the part from the blank line on, without status line and headers. When there is
      // none, find gives npos, min turns that into the size, and substr returns an empty string
      // instead of throwing.
      out += std::string(path) + "\n" + res.substr(std::min(res.size(), res.find("\r\n\r\n"))) + "\n";
    }
    studio.stop();
    EXPECT_EQ(studio.wait(), -SIGTERM);
    *note = std::regex_replace(studio.stderrText(), kLogPrefix, "");
    return out;
  };
  std::string note;
  // The reference run. Its empty note also shows that the kernel message appears only when a
  // kernel is forced.
  const std::string want = answers("", &note);
  EXPECT_EQ(note, "");
  // Without this check, runs that all failed to load the archive could still agree with each
  // other.
  EXPECT_NE(want.find("\"records\":40"), std::string::npos) << want;
  for (const std::string kernel : {"westmere", "fallback"}) {
    SCOPED_TRACE(kernel);
    EXPECT_EQ(answers(kernel, &note), want);
    EXPECT_EQ(note, "JSONの解析カーネルを固定しました: " + kernel + "\n");
  }
  // A name the program does not have ends it before anything is read.
  Studio unknown({"-no-open", "-data", data, "-port", "0"}, {}, {"TOLVANE_TEST_JSON_KERNEL=quantum"});
  EXPECT_EQ(unknown.wait(), 1);
  EXPECT_EQ(std::regex_replace(unknown.stderrText(), kLogPrefix, ""), "JSONの解析カーネルがありません: quantum\n");
}

TEST(Studio, FatalStartsEndWithTheirStatus) {
  TempDir tmp;
  // A regular file where a parent folder is needed, which makes the last case fail with "not a
  // directory".
  ASSERT_TRUE(atomicFile(tmp.path() + "/file", "x").ok());
  // Has to outlive the loop below, since the port is taken only while this socket is open.
  BusyPort busy;
  const std::string busyPort = std::to_string(busy.port);
  const std::string data = tmp.path() + "/data";
  const std::string usage =
      "使い方: TolvaneArchiveStudio [フラグ]\n"
      "  -browser-ui\n    \t既定のブラウザーで従来のタブ表示を使用\n"
      "  -data 文字列\n    \t保存先フォルダー（テスト用以外は既定値を推奨）\n"
      "  -no-open\n    \tブラウザーを自動で開かない\n"
      "  -port 整数\n    \t固定ポート（通常は自動）\n";

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderrText;  // a log line when `logged`
    bool logged;
  };
  // Three kinds of ending: wrong flags give status 2 with the reason and the usage, -h gives 0
  // with the usage alone, and a failed start gives 1 with one log line. The usage goes to standard
  // error even for -h.
  const Case cases[] = {
      {{"-bogus"}, 2, "未定義のフラグです: -bogus\n" + usage, false},
      {{"-port", "eighty"}, 2, "フラグ -port の値 \"eighty\" が不正です\n" + usage, false},
      {{"-h"}, 0, usage, false},
      {{"-no-open", "-data", data, "-port", busyPort}, 1,
       "listen tcp 127.0.0.1:" + busyPort + ": address already in use\n", true},
      {{"-no-open", "-data", data, "-port", "70000"}, 1, "listen tcp 127.0.0.1:70000: invalid port\n", true},
      {{"-no-open", "-data", tmp.path() + "/file/data"}, 1,
       "保存先フォルダーを作成できません: mkdir " + tmp.path() + "/file: not a directory\n", true},
  };
  for (const auto& c : cases) {
    // Names the case by its first and last argument, such as "-port eighty".
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args.back() : ""));
    Studio studio(c.args);
    EXPECT_EQ(studio.restOfStdout(), "");
    // Both reads last until the child closes its pipes, so wait() comes after them.
    std::string err = studio.stderrText();
    EXPECT_EQ(studio.wait(), c.status);
    if (c.logged) {
      // Checked before the removal, because regex_replace would leave a line without the prefix
      // unchanged and its absence would go unnoticed.
      EXPECT_TRUE(std::regex_search(err, kLogPrefix)) << err;
      err = std::regex_replace(err, kLogPrefix, "");
    }
    EXPECT_EQ(err, c.stderrText);
  }
}

}  // namespace
}  // namespace tov
