// Closing the windows of one process, on a private X server (Xvfb) with
// windows that the test makes itself, so every case is under its control.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "platform/platform.h"

// After gtest: Xlib's macros (None, Bool, Status) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// posix_spawnp takes an explicit environment, so the server is handed the one this process has.
extern char** environ;

namespace tov::platform {
namespace {

constexpr std::string_view kPrefix = "Tolvane Archive Studio v";
// Only a number stored in _NET_WM_PID. No process with this id has to exist, because ownership on
// X11 is read from that property.
constexpr long kPid = 4242;

// An Xvfb of its own; DISPLAY points at it while it lives.
class Xvfb {
 public:
  // Starts the server with the pipe's write end as descriptor 3, where -displayfd makes it write
  // the display number it picked. That lets parallel runs avoid clashing over a fixed number, and
  // reading it also waits until the server is ready. On failure display_ stays empty, which SetUp
  // checks.
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "800x600x24"};
    // These pointers lead into the strings of `args`, so `args` must stay unchanged until the
    // spawn call has returned.
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // With the parent's write end closed, a server that dies early gives end of file here instead
    // of a read that blocks for good. The bytes "99\n" become ":99".
    std::string number;
    char c;
    while (rc == 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (rc != 0 || number.empty()) return;
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
  }
  // Waits after the signal so that no zombie process stays behind.
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = 0;
  std::string display_;
};

// One window the test makes, and whether it must be asked to close.
struct WindowSpec {
  WindowSpec(std::string n, std::string title) : name(std::move(n)), netTitle(std::move(title)) {}
  // Each setter assigns through the comma operator and then yields the same object, so a case can
  // be written as one chained expression.
  WindowSpec& asked() { return expectAsked = true, *this; }
  WindowSpec& ofProcess(long p) { return pid = p, *this; }
  WindowSpec& hidden() { return mapped = false, *this; }
  // Minimising unmaps a window, so only the iconic WM_STATE tells this case from hidden().
  WindowSpec& minimised() { return mapped = false, iconic = true, *this; }
  WindowSpec& inFrame() { return framed = true, *this; }
  WindowSpec& withoutDeleteProtocol() { return deleteProtocol = false, *this; }
  WindowSpec& legacy(std::string title) { return legacyTitle = std::move(title), *this; }

  std::string name;
  std::string netTitle;     // _NET_WM_NAME; none when empty
  std::string legacyTitle;  // WM_NAME; none when empty
  long pid = kPid;
  bool mapped = true;
  bool iconic = false;  // WM_STATE says minimised
  bool framed = false;  // inside a frame window, as a window manager does it
  // Whether WM_PROTOCOLS lists WM_DELETE_WINDOW; without it the window must be left alone.
  bool deleteProtocol = true;
  bool expectAsked = false;
};

class WindowCloseTest : public ::testing::Test {
 protected:
  // The xvfb_ member is built before SetUp runs, so DISPLAY already names the private server when
  // XOpenDisplay(nullptr) reads it.
  void SetUp() override {
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr);
  }
  // Runs before xvfb_ is destroyed. Xlib ends the program when a connection in use loses its
  // server, so the connection has to close first.
  void TearDown() override {
    if (d_) XCloseDisplay(d_);
  }

  Atom atom(const char* name) { return XInternAtom(d_, name, False); }

  // Returns the client window, even when it sits in a frame, because that is the one expected to
  // receive the request. The requests are only buffered here; a later XSync makes the server carry
  // them out.
  Window make(const WindowSpec& s) {
    Window root = DefaultRootWindow(d_);
    Window top = XCreateSimpleWindow(d_, root, 0, 0, 100, 100, 0, 0, 0);
    Window w = top;
    if (s.framed) {
      w = XCreateSimpleWindow(d_, top, 0, 0, 100, 100, 0, 0, 0);
      // WM_STATE marks the inner window as the client. Without it the search would fall back to
      // the frame, which has no process id, and the case would be skipped. Format 32 data is
      // passed as an array of long, whatever the size of long.
      long normal[2] = {NormalState, None};
      XChangeProperty(d_, w, atom("WM_STATE"), atom("WM_STATE"), 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(normal), 2);
    }
    XChangeProperty(d_, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&s.pid), 1);
    if (!s.netTitle.empty()) {
      XChangeProperty(d_, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(s.netTitle.data()),
                      static_cast<int>(s.netTitle.size()));
    }
    if (!s.legacyTitle.empty()) XStoreName(d_, w, s.legacyTitle.c_str());
    if (s.deleteProtocol) {
      Atom del = atom("WM_DELETE_WINDOW");
      XSetWMProtocols(d_, w, &del, 1);
    }
    if (s.iconic) {
      long iconic[2] = {IconicState, None};
      XChangeProperty(d_, w, atom("WM_STATE"), atom("WM_STATE"), 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(iconic), 2);
    }
    // A window is viewable only when it and all its ancestors are mapped, so a framed case needs
    // both calls.
    if (s.mapped) {
      if (s.framed) XMapWindow(d_, w);
      XMapWindow(d_, top);
    }
    return w;
  }

  // The windows that received the delete-window request since the last call.
  std::set<Window> deleteRequests() {
    // The round trip brings in events the server sent before its reply. No XSelectInput is needed:
    // an event sent with an empty mask goes to the client that created the window, which is this
    // connection.
    XSync(d_, False);
    std::set<Window> out;
    while (XPending(d_)) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type == ClientMessage && ev.xclient.message_type == atom("WM_PROTOCOLS") &&
          static_cast<Atom>(ev.xclient.data.l[0]) == atom("WM_DELETE_WINDOW")) {
        out.insert(ev.xclient.window);
      }
    }
    return out;
  }

  Xvfb xvfb_;
  Display* d_ = nullptr;
};

TEST_F(WindowCloseTest, AsksOnlyTheVisibleTitledWindowsOfTheProcess) {
  const std::string app = "Tolvane Archive Studio v0.4.4 [UPDATE TEST]";
  // The prefix has 24 characters, so 2024 "x" are added to reach 2048 units, the longest title
  // still read. One more gives 2049, which is skipped.
  const std::string longest = std::string(kPrefix) + std::string(2048 - kPrefix.size(), 'x');
  const std::vector<WindowSpec> specs = {
      WindowSpec("app window", app).asked(),
      WindowSpec("same browser, other title", "Other page - Chromium"),
      WindowSpec("other process, app title", app).ofProcess(kPid + 1),
      WindowSpec("hidden", app).hidden(),
      WindowSpec("minimised", app).minimised().asked(),
      WindowSpec("inside a window manager frame", app).inFrame().asked(),
      WindowSpec("no delete-window protocol", app).withoutDeleteProtocol(),
      WindowSpec("legacy title only", "").legacy("Tolvane Archive Studio v1").asked(),
      WindowSpec("no title", ""),
      WindowSpec("prefix not at the start", "x " + app),
      WindowSpec("japanese title with the prefix", app + " 原典").asked(),
      WindowSpec("2048 units", longest).asked(),
      WindowSpec("2049 units", longest + "x"),
  };
  // The pointers stay valid because `specs` is const and never reallocates.
  std::map<Window, const WindowSpec*> made;
  int expected = 0;
  for (const auto& s : specs) {
    made[make(s)] = &s;
    expected += s.expectAsked ? 1 : 0;
  }
  // closeProcessWindows uses a connection of its own, so the server must have processed every
  // window and property first. The call after it drops events left over from the setup.
  XSync(d_, False);
  deleteRequests();

  WindowCloseResult r = closeProcessWindows(kPid, kPrefix);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  // Six cases expect a request. The count would also show a window asked twice, which the set of
  // windows below cannot.
  EXPECT_EQ(r.asked, expected);
  std::set<Window> asked = deleteRequests();
  for (const auto& [w, s] : made) {
    SCOPED_TRACE(s->name);
    EXPECT_EQ(asked.count(w) == 1, s->expectAsked);
  }
}

TEST_F(WindowCloseTest, ProcessIdBelowOneAsksNothing) {
  // Title and stored id would both match a search for process 0, so only the check on the argument
  // keeps this window from being asked.
  make(WindowSpec("pid 0", std::string(kPrefix) + "0").ofProcess(0));
  for (int pid : {0, -1}) {
    SCOPED_TRACE(pid);
    WindowCloseResult r = closeProcessWindows(pid, kPrefix);
    EXPECT_EQ(r.asked, 0);
    EXPECT_TRUE(r.error.ok());
  }
  EXPECT_TRUE(deleteRequests().empty());
}

// Uses no fixture, since a running Xvfb would set DISPLAY.
TEST(WindowClose, WithoutADisplayReportsWhy) {
  const char* saved = std::getenv("DISPLAY");
  // Copied because setenv and unsetenv may invalidate the pointer that getenv returned.
  std::string restore = saved ? saved : "";
  struct Case {
    const char* display;
    std::string message;
  } cases[] = {
      {nullptr, "XOpenDisplay: DISPLAYが設定されていません"},
      {":987", "XOpenDisplay: ディスプレイ\":987\"に接続できません"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    if (c.display) {
      ::setenv("DISPLAY", c.display, 1);
    } else {
      ::unsetenv("DISPLAY");
    }
    WindowCloseResult r = closeProcessWindows(static_cast<int>(kPid), kPrefix);
    EXPECT_EQ(r.asked, 0);
    EXPECT_EQ(r.error.message(), c.message);
  }
  if (saved) ::setenv("DISPLAY", restore.c_str(), 1);
}

}  // namespace
}  // namespace tov::platform
