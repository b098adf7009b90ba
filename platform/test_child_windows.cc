// A small stand-in program for the Windows platform tests:
//   args OUT ...        writes the arguments it received (UTF-8, one a line) to OUT
//   exit N              ends with status N
//   sleep               waits until it is killed
//   tree OUT            starts a second "sleep" copy of itself, writes that
//                       one's process id to OUT, then waits
//   window TITLE OUT    shows a window titled TITLE; when asked to close it
//                       writes "closed" to OUT and ends
//   desktop OUT         shows a window, writes "shown" to OUT once it is on
//                       the screen, then waits until it is killed (keeps
//                       Wine's desktop up for a whole test run)
// With TOV_TEST_CHILD_ARGS set it stands in for a browser instead: it writes
// all its arguments (UTF-8, one a line) to the file that variable names.
#include <windows.h>

#include <string>

namespace {

std::string utf8(const wchar_t* w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void writeText(const wchar_t* path, const std::string& text) {
  HANDLE h = ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(h);
}

const wchar_t* closedMarker = nullptr;

LRESULT CALLBACK windowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CLOSE) {
    writeText(closedMarker, "closed");
    ::DestroyWindow(w);
    return 0;
  }
  if (msg == WM_DESTROY) {
    ::PostQuitMessage(0);
    return 0;
  }
  return ::DefWindowProcW(w, msg, wp, lp);
}

int showWindow(const wchar_t* title, const wchar_t* shownMarker = nullptr) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = windowProc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"TovTestChild";
  ::RegisterClassW(&wc);
  HWND w = ::CreateWindowW(wc.lpszClassName, title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100, nullptr,
                           nullptr, wc.hInstance, nullptr);
  if (!w) return 3;
  ::UpdateWindow(w);
  if (shownMarker) writeText(shownMarker, "shown");
  MSG m;
  while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t argsFile[1024];
  DWORD n = ::GetEnvironmentVariableW(L"TOV_TEST_CHILD_ARGS", argsFile, 1024);
  if (n > 0 && n < 1024) {
    std::string text;
    for (int i = 1; i < argc; ++i) text += utf8(argv[i]) + "\n";
    writeText(argsFile, text);
    return 0;
  }
  if (argc < 2) return 2;
  std::wstring mode = argv[1];
  if (mode == L"args" && argc >= 3) {
    std::string text;
    for (int i = 3; i < argc; ++i) text += utf8(argv[i]) + "\n";
    writeText(argv[2], text);
    return 0;
  }
  if (mode == L"exit" && argc >= 3) return _wtoi(argv[2]);
  if (mode == L"sleep") {
    ::Sleep(INFINITE);
    return 0;
  }
  if (mode == L"tree" && argc >= 3) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
      return 4;
    }
    writeText(argv[2], std::to_string(pi.dwProcessId));
    ::Sleep(INFINITE);
    return 0;
  }
  if (mode == L"window" && argc >= 4) {
    closedMarker = argv[3];
    return showWindow(argv[2]);
  }
  if (mode == L"desktop" && argc >= 3) {
    closedMarker = L"NUL";
    return showWindow(L"test-windows: desktop", argv[2]);
  }
  return 2;
}
