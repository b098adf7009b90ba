/*
 * Converts text between UTF-8 and UTF-16 through the Windows API and turns system error codes into
 * Error values. Both conversions call the API twice, first to measure and then to fill a string of
 * that size. winError uses narrow to bring the system's message into UTF-8.
 */
#include "core/wide_text.h"

#include <windows.h>

namespace tov {

std::wstring widen(std::string_view utf8) {
  // The API rejects a length of zero, so empty text is answered here.
  if (utf8.empty()) return std::wstring();
  // With an explicit length no terminator is counted: the two bytes of "é" give n = 1.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return std::string();
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

Error winError(std::string_view op, std::string_view path, unsigned long code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system stores the address of its own buffer in `buf`, hence the cast;
  // IGNORE_INSERTS leaves markers such as %1 as they are.
  DWORD len = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                               reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // Copies the message out before the buffer is freed; a code without a message reads like "error
  // 12345".
  std::string reason = len && buf ? narrow(std::wstring_view(buf, len)) : "error " + std::to_string(code);
  if (buf) ::LocalFree(buf);
  // System messages usually end in a line break, which would split the error text.
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ')) {
    reason.pop_back();
  }
  std::string text = std::string(op);
  if (!path.empty()) text += " " + std::string(path);
  text += ": " + reason;
  // A missing folder counts as not found just like a missing file, so callers can test one kind.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return Error::wrap(std::move(text), Error::of(kNotFound, "file does not exist"));
  }
  if (code == ERROR_ACCESS_DENIED) {
    return Error::wrap(std::move(text), Error::of(kPermissionDenied, "permission denied"));
  }
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
    return Error::wrap(std::move(text), Error::of(kAlreadyExists, "file already exists"));
  }
  return Error::msg(std::move(text));
}

}  // namespace tov
