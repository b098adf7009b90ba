// Closing the windows of one process on an X11 display (Linux part of
// platform.h).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "platform/platform.h"

namespace tov::platform {
namespace {

// Titles of this many UTF-16 units or more are not read (a page title is
// far shorter; such a window is not ours).
constexpr size_t kMaxTitleUnits = 2049;
// How deep a window manager may nest the client window inside its frame.
constexpr int kMaxFrameDepth = 4;

// Windows come and go while we walk them; a request about a window that has
// just vanished must not end the program, which is what the default handler
// does.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

struct Atoms {
  Atom wmState, netWmPid, netWmName, utf8String, wmProtocols, wmDeleteWindow;
};

// The length of a UTF-8 text in UTF-16 code units.
size_t utf16Units(std::string_view s) {
  size_t units = 0;
  while (!s.empty()) {
    int32_t cp = 0;
    size_t n = decodeRune(s, &cp);
    units += cp >= 0x10000 ? 2 : 1;
    s.remove_prefix(n == 0 ? 1 : n);
  }
  return units;
}

// The items of property `prop` of window `w`, when it has `type` and `format`.
template <class T>
std::optional<std::vector<T>> readProperty(Display* d, Window w, Atom prop, Atom type, int format) {
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, 1 << 16, False, type, &actualType, &actualFormat, &items, &after,
                         &data) != Success) {
    return std::nullopt;
  }
  std::unique_ptr<unsigned char, int (*)(void*)> owned(data, XFree);
  if (!data || actualType != type || actualFormat != format) return std::nullopt;
  std::vector<T> out(items);
  for (unsigned long i = 0; i < items; ++i) {
    // Xlib hands 32-bit items over as longs, 8-bit items as bytes.
    if (format == 32) {
      out[i] = static_cast<T>(reinterpret_cast<const long*>(data)[i]);
    } else {
      out[i] = static_cast<T>(data[i]);
    }
  }
  return out;
}

// The window that the application itself created: under a window manager
// the direct children of the root are frames, and the client window inside
// carries WM_STATE. Without a window manager the top-level window is itself
// the client.
Window clientWindow(Display* d, const Atoms& a, Window top) {
  std::vector<Window> level{top};
  for (int depth = 0; depth <= kMaxFrameDepth && !level.empty(); ++depth) {
    std::vector<Window> next;
    for (Window w : level) {
      if (readProperty<long>(d, w, a.wmState, a.wmState, 32)) return w;
      Window root = 0, parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(d, w, &root, &parent, &children, &count) && children) {
        next.insert(next.end(), children, children + count);
        XFree(children);
      }
    }
    level = std::move(next);
  }
  return top;
}

// Shown on screen, or minimised (which unmaps the window but keeps it open).
bool isVisible(Display* d, const Atoms& a, Window w) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, w, &attrs)) return false;
  if (attrs.map_state == IsViewable) return true;
  auto state = readProperty<long>(d, w, a.wmState, a.wmState, 32);
  return state && !state->empty() && (*state)[0] == IconicState;
}

std::string windowTitle(Display* d, const Atoms& a, Window w) {
  if (auto name = readProperty<char>(d, w, a.netWmName, a.utf8String, 8)) {
    return std::string(name->begin(), name->end());
  }
  XTextProperty prop;
  if (!XGetWMName(d, w, &prop) || !prop.value) return "";
  std::string title;
  char** list = nullptr;
  int count = 0;
  if (Xutf8TextPropertyToTextList(d, &prop, &list, &count) >= Success && list) {
    if (count > 0 && list[0]) title = list[0];
    XFreeStringList(list);
  }
  XFree(prop.value);
  return title;
}

bool acceptsDeleteRequest(Display* d, const Atoms& a, Window w) {
  auto protocols = readProperty<Atom>(d, w, a.wmProtocols, XA_ATOM, 32);
  if (!protocols) return false;
  for (Atom p : *protocols) {
    if (p == a.wmDeleteWindow) return true;
  }
  return false;
}

bool sendDeleteRequest(Display* d, const Atoms& a, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = a.wmProtocols;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(a.wmDeleteWindow);
  ev.xclient.data.l[1] = CurrentTime;
  return XSendEvent(d, w, False, NoEventMask, &ev) != 0;
}

// Serialises the calls: the X error handler is one per process.
std::mutex& xMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

WindowCloseResult closeProcessWindows(int pid, std::string_view titlePrefix) {
  WindowCloseResult result;
  if (pid < 1) return result;
  static std::once_flag threadsReady;
  std::call_once(threadsReady, [] { XInitThreads(); });

  std::lock_guard<std::mutex> lock(xMutex());
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::string display = getEnv("DISPLAY");
    result.error = display.empty() ? Error::msg("XOpenDisplay: DISPLAYが設定されていません")
                                   : errorf("XOpenDisplay: ディスプレイ%qに接続できません", {display});
    return result;
  }
  XErrorHandler previous = XSetErrorHandler(ignoreXError);
  Atoms a{XInternAtom(d, "WM_STATE", False),      XInternAtom(d, "_NET_WM_PID", False),
          XInternAtom(d, "_NET_WM_NAME", False),  XInternAtom(d, "UTF8_STRING", False),
          XInternAtom(d, "WM_PROTOCOLS", False),  XInternAtom(d, "WM_DELETE_WINDOW", False)};

  for (int screen = 0; screen < ScreenCount(d) && result.error.ok(); ++screen) {
    Window root = RootWindow(d, screen), rootReturn = 0, parent = 0;
    Window* tops = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, root, &rootReturn, &parent, &tops, &count)) {
      result.error = errorf("XQueryTree: 画面%dのウィンドウ一覧を取得できません", {screen});
      break;
    }
    std::vector<Window> topLevel(tops, tops + count);
    if (tops) XFree(tops);
    for (Window top : topLevel) {
      Window w = clientWindow(d, a, top);
      auto owner = readProperty<long>(d, w, a.netWmPid, XA_CARDINAL, 32);
      if (!owner || owner->empty() || (*owner)[0] != pid) continue;
      if (!isVisible(d, a, w)) continue;
      std::string title = windowTitle(d, a, w);
      size_t units = utf16Units(title);
      if (units == 0 || units >= kMaxTitleUnits) continue;
      if (!startsWith(title, titlePrefix)) continue;
      // A window that does not take the request would have to be killed
      // with its whole connection, taking the browser's other windows along.
      if (!acceptsDeleteRequest(d, a, w)) continue;
      if (sendDeleteRequest(d, a, w)) result.asked++;
    }
  }
  XSync(d, False);
  XSetErrorHandler(previous);
  XCloseDisplay(d);
  return result;
}

}  // namespace tov::platform
