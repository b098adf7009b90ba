// Paths for std::filesystem from the studio's UTF-8 text and back. A path
// built from a plain std::string is read in the system's narrow code page,
// which on Windows is not UTF-8; these conversions hold on every system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tov {

inline std::filesystem::path fsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string pathText(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace tov
