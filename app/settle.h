// The start-up decisions that depend on the environment: the data folder, the
// operation token and the browser executable.
#pragma once

#include <string>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "platform/platform.h"

namespace tov {

// The folder the studio keeps its data in, appended to the base folder.
inline constexpr std::string_view kDataFolderName = "TolvaneArchiveStudio";

// The data folder: `flag` unchanged when it is not empty; otherwise
// LOCALAPPDATA, else the user configuration folder, followed by
// kDataFolderName. Fails only when no base folder can be found. Creates nothing.
Result<std::string> chooseDataFolder(const std::string& flag, const platform::EnvFn& env);

// The operation token: 24 bytes from the system's secure random source as 48
// lowercase hexadecimal digits. Fails only when that source fails.
Result<std::string> randToken();

// Where findBrowser looks; the defaults search this machine.
struct BrowserSearch {
  platform::EnvFn env = platform::getEnv;
  std::vector<std::string> names = platform::browserExecutableNames();
  std::vector<std::string> installPaths = platform::browserInstallPaths();
};

// The Chrome or Edge executable, first hit wins: TOLVANE_BROWSER when it names
// an existing file that is not a folder (anything else there is skipped
// silently); each of `names` on the PATH of `env`; each of `installPaths` that
// exists and is not a folder. Empty when none is found.
std::string findBrowser(const BrowserSearch& search = BrowserSearch());

// The time stored in <folder>/last-visit.txt (white space trimmed, RFC 3339
// with an optional fraction); the zero time when the file is missing,
// unreadable or malformed.
TimePoint readLastVisit(const std::string& folder);

}  // namespace tov
