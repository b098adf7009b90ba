#include "app/memory_tuning.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tov {
namespace {

constexpr const char* kMarker = "TOLVANE_ALLOCATOR_TUNED";
constexpr const char* kSaved = "TOLVANE_SAVED_TUNABLES";
// Transparent huge pages for the allocator's memory. Blocks above the
// allocator's own threshold stay separate mappings, so a parser's large
// buffers go back to the system when freed instead of leaving holes.
// One allocator arena: each of the many handler threads would otherwise get
// an arena of its own that keeps what a merge or import freed (repeated merges
// of a 10 MiB document grew private memory 17-fold); one arena stays flat and
// measured no slower on loads, searches, imports and backups.
constexpr const char* kTunables = "glibc.malloc.hugetlb=1:glibc.malloc.arena_max=1";

}  // namespace

void tuneAllocatorOrReexec(char** argv) {
  if (std::getenv(kMarker)) {
    // Tuned already: give the programs we start the environment we were given.
    const char* saved = std::getenv(kSaved);
    if (saved && *saved) {
      ::setenv("GLIBC_TUNABLES", saved, 1);
    } else {
      ::unsetenv("GLIBC_TUNABLES");
    }
    ::unsetenv(kSaved);
    ::unsetenv(kMarker);
    return;
  }
  std::string tunables = kTunables;
  if (const char* existing = std::getenv("GLIBC_TUNABLES"); existing && *existing) {
    ::setenv(kSaved, existing, 1);
    tunables = std::string(existing) + ":" + tunables;
  }
  ::setenv("GLIBC_TUNABLES", tunables.c_str(), 1);
  ::setenv(kMarker, "1", 1);
  ::execv("/proc/self/exe", argv);
  // Not re-executed: run with the default allocator settings.
  tuneAllocatorOrReexec(argv);
}

}  // namespace tov
