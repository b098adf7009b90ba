// Windows only: text crosses the system's interfaces as UTF-16, while the
// studio keeps UTF-8 everywhere else. Also the error form of a system error
// code, like errnoError for errno values.
#pragma once

#ifdef _WIN32

#include <string>
#include <string_view>

#include "core/error.h"

namespace tov {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);

// "open C:/x/y: The system cannot find the file specified." for a code of
// GetLastError(); a missing file or folder is of kind kNotFound.
Error winError(std::string_view op, std::string_view path, unsigned long code);

}  // namespace tov

#endif
