// Windows: the allocator takes no start-up settings, so nothing is tuned
// and the program is never re-executed.
#include "app/memory_tuning.h"

namespace tov {

void tuneAllocatorOrReexec(char**) {}

}  // namespace tov
