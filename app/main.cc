// TolvaneArchiveStudio: the loopback server with its operator UI.
#include "app/memory_tuning.h"
#include "app/startup.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  tov::tuneAllocatorOrReexec(argv);
  tov::platform::useUtf8Console();
  return tov::runStudio(tov::platform::programArguments(argc, argv));
}
