/*
 * Settles the values that start-up takes from its surroundings, each function on its own and
 * without shared state. The folder and browser lookups try their sources in order and return at
 * the first hit, reading variables through a function the caller supplies.
 */
#include "app/settle.h"

#include <openssl/rand.h>

#include "core/files.h"
#include "core/text.h"

namespace tov {

Result<std::string> chooseDataFolder(const std::string& flag, const platform::EnvFn& env) {
  if (!flag.empty()) return flag;
  std::string base = env("LOCALAPPDATA");
  if (base.empty()) {
    TOV_ASSIGN_OR_RETURN(base, platform::userConfigDir(env));
  }
  return joinPath(base, kDataFolderName);
}

Result<std::string> randToken() {
  unsigned char bytes[24];
  // RAND_bytes reports success only as 1; after any other result the buffer must not become a
  // token.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return Error::msg("操作トークンを生成できません（乱数源が使えません）");
  }
  return hexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string findBrowser(const BrowserSearch& search) {
  std::string named = search.env("TOLVANE_BROWSER");
  if (!named.empty() && isRegularFile(named)) return named;
  std::string pathList = search.env("PATH");
  for (const auto& name : search.names) {
    auto found = platform::lookPath(name, pathList);
    if (found.ok()) return *found;
  }
  for (const auto& path : search.installPaths) {
    if (isRegularFile(path)) return path;
  }
  return "";
}

TimePoint readLastVisit(const std::string& folder) {
  auto text = readFile(joinPath(folder, "last-visit.txt"));
  if (!text.ok()) return TimePoint{};
  return parseTime(trimSpace(*text)).value_or(TimePoint{});
}

}  // namespace tov
