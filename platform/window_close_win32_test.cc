// Closing the windows of one process, with tov_test_child.exe windows that
// the test opens itself (under Wine on a private X server).
#include <windows.h>

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/files.h"
#include "core/wide_text.h"
#include "platform/platform.h"

namespace tov::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "Tolvane Archive Studio v";

// The helper program is expected in the same folder as the test executable.
std::string childProgram() {
  auto self = executablePath();
  return self.ok() ? joinPath(folderOf(*self), "tov_test_child.exe") : "";
}

struct VisibleWindowOf {
  DWORD pid;
  bool found = false;
};

// Gives TRUE even after a match, so the enumeration runs to its end; FALSE would make EnumWindows
// report failure.
BOOL CALLBACK findVisible(HWND w, LPARAM p) {
  auto* s = reinterpret_cast<VisibleWindowOf*>(p);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(w, &owner);
  if (owner == s->pid && ::IsWindowVisible(w)) s->found = true;
  return TRUE;
}

// A child showing one window titled `title`; ends when the test does.
class ChildWindow {
 public:
  // Returns once the child's window is visible, since closeProcessWindows skips windows that are
  // not. The exit callback captures its own copy of the signal and so does not refer to this
  // object.
  ChildWindow(const std::string& title, const std::string& marker) : marker_(marker) {
    auto pid = startProcess(childProgram(), {"window", title, marker}, [done = exited_](int) { done.notify(); });
    EXPECT_TRUE(pid.ok()) << pid.error().message();
    pid_ = pid.ok() ? *pid : 0;
    // Bounded wait for the window to be shown.
    for (int i = 0; i < 1000 && pid_ > 0; ++i) {
      // A fresh search on each pass, so `found` starts as false. With 10 ms between passes, 1000
      // passes give the child about ten seconds.
      VisibleWindowOf s{static_cast<DWORD>(pid_)};
      ::EnumWindows(findVisible, reinterpret_cast<LPARAM>(&s));
      if (s.found) return;
      ::Sleep(10);
    }
    // Also reached when the child could not be started, because the loop is then skipped.
    ADD_FAILURE() << "the test window did not appear";
  }
  // The kill result is ignored because the child may have ended already. The wait gives it time to
  // let go of its files before the fixture, destroyed later, removes their folder.
  ~ChildWindow() {
    if (pid_ > 0) (void)killProcess(pid_);
    exited_.waitFor(std::chrono::seconds(20));
  }
  int pid() const { return pid_; }
  // True once the child has answered a close request and ended.
  bool closed() const {
    // The child writes the marker before it destroys its window, so after its exit the file is
    // complete. The text tells an answered WM_CLOSE from any other way of ending.
    if (!exited_.waitFor(std::chrono::seconds(20))) return false;
    auto text = readFile(marker_);
    return text.ok() && *text == "closed";
  }
  // A wait of zero only polls the signal and does not block.
  bool running() const { return !exited_.waitFor(std::chrono::milliseconds(0)); }

 private:
  std::string marker_;
  int pid_ = 0;
  DoneSignal exited_;
};

class CloseWindows : public ::testing::Test {
 protected:
  // Process id and counter keep folders apart between runs and between tests: process 1234 gets
  // "tov-窓-1234-0", then "tov-窓-1234-1". The Japanese character makes the marker paths go through
  // the wide-text conversions.
  CloseWindows() {
    static std::atomic<int> n{0};
    dir_ = narrow((fs::temp_directory_path() /
                   fs::path(L"tov-窓-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(n++)))
                      .wstring());
    EXPECT_TRUE(makeDirs(dir_).ok());
  }
  ~CloseWindows() override {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(fs::path(widen(dir_)), ec);
  }
  std::string marker(const char* name) const { return joinPath(dir_, name); }
  std::string dir_;
};

TEST_F(CloseWindows, AsksTheTitledWindowOfTheProcessToClose) {
  ChildWindow ours("Tolvane Archive Studio v0.4.4 収集", marker("ours"));
  WindowCloseResult r = closeProcessWindows(ours.pid(), kPrefix);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.asked, 1);
  // `asked` only counts messages that were posted; this shows that the child handled one.
  EXPECT_TRUE(ours.closed());
}

TEST_F(CloseWindows, LeavesOtherTitlesAndOtherProcessesAlone) {
  // Each window fails just one condition: this one has the right process but the prefix in
  // mid-title, the next a matching title in another process.
  ChildWindow otherTitle("別のページ - Tolvane Archive Studio v0.4.4", marker("title"));
  ChildWindow otherProcess("Tolvane Archive Studio v0.4.4", marker("process"));
  WindowCloseResult r = closeProcessWindows(otherTitle.pid(), kPrefix);
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(r.asked, 0);
  EXPECT_TRUE(otherTitle.running());
  EXPECT_TRUE(otherProcess.running());
}

TEST_F(CloseWindows, APidBelowOneAsksNone) {
  // Cast to DWORD, -1 would become 4294967295, so the check has to come before the cast.
  for (int pid : {0, -1}) {
    WindowCloseResult r = closeProcessWindows(pid, kPrefix);
    EXPECT_EQ(r.asked, 0);
    EXPECT_TRUE(r.error.ok());
  }
}

}  // namespace
}  // namespace tov::platform
