// TolvaneUpdater: started by the studio with the verified release it
// downloaded; replaces the studio once it has ended and starts the new one.
#include <cstdio>
#include <string>
#include <vector>

#include "updater/updater.h"

int main(int argc, char** argv) {
  auto args = tov::updater::parseUpdaterArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!args.ok()) {
    std::fprintf(stderr, "TolvaneUpdater: %s\n", args.error().message().c_str());
    return 2;
  }
  return tov::updater::runUpdate(*args, tov::updater::UpdaterLimits()) == "updated" ? 0 : 1;
}
