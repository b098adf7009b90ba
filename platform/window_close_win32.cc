// Closing the windows of one process through user32 (Windows part of
// platform.h).
#include <windows.h>

#include <string>

#include "core/text.h"
#include "core/wide_text.h"
#include "platform/platform.h"

namespace tov::platform {
namespace {

// Titles of this many UTF-16 units or more are not read (a page title is
// far shorter; such a window is not ours).
constexpr int kMaxTitleUnits = 2049;

struct Search {
  DWORD pid;
  std::string_view titlePrefix;
  int asked = 0;
};

BOOL CALLBACK visitWindow(HWND w, LPARAM param) {
  auto* s = reinterpret_cast<Search*>(param);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(w, &owner);
  if (owner != s->pid) return TRUE;
  if (!::IsWindowVisible(w)) return TRUE;
  int length = ::GetWindowTextLengthW(w);
  if (length == 0 || length >= kMaxTitleUnits) return TRUE;
  std::wstring title(static_cast<size_t>(length) + 2, L'\0');
  int got = ::GetWindowTextW(w, title.data(), length + 2);
  title.resize(got > 0 ? static_cast<size_t>(got) : 0);
  if (!startsWith(narrow(title), s->titlePrefix)) return TRUE;
  // The window's own close request: the program may still ask or clean up.
  if (::PostMessageW(w, WM_CLOSE, 0, 0)) s->asked++;
  return TRUE;  // always on to the last window
}

}  // namespace

WindowCloseResult closeProcessWindows(int pid, std::string_view titlePrefix) {
  WindowCloseResult result;
  if (pid < 1) return result;
  Search s{static_cast<DWORD>(pid), titlePrefix};
  if (!::EnumWindows(visitWindow, reinterpret_cast<LPARAM>(&s))) {
    result.error = winError("EnumWindows", "", ::GetLastError());
  }
  result.asked = s.asked;
  return result;
}

}  // namespace tov::platform
