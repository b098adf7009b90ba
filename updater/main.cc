// TolvaneUpdater: started by the studio with the verified release it
// downloaded; replaces the studio once it has ended and starts the new one.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "updater/updater.h"

int main(int argc, char** argv) {
  // Paths arrive as the system passes them (UTF-16 on Windows) and go on as UTF-8.
  auto args = tov::updater::parseUpdaterArgs(tov::platform::programArguments(argc, argv));
  if (!args.ok()) {
    std::fprintf(stderr, "TolvaneUpdater: %s\n", args.error().message().c_str());
    return 2;
  }
  return tov::updater::runUpdate(*args, tov::updater::UpdaterLimits()) == "updated" ? 0 : 1;
}
