// Small helpers of the file tests.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/fs_path.h"

namespace tov::testutil {

// A fresh folder in the system's temporary folder.
inline std::string tempDir() { return makeUniqueFolder(systemTempDir(), "tov-files-").value(); }

// The names in a folder, in no particular order.
inline std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fsPath(path), ec)) {
    names.push_back(pathText(e.path().filename()));
  }
  return names;
}

}  // namespace tov::testutil
