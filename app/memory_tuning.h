// Allocator settings for loading large archives.
#pragma once

namespace tov {

// Loading a 350 MiB archive writes several hundred MiB of fresh memory, and
// on the machines we measured, first touching memory in 4 KiB pages costs
// more than parsing. The C library reads its allocator settings only at
// process start, so this re-executes the program once with huge pages and a
// heap-only allocation threshold set (the process id stays the same). Returns
// when nothing needs doing or the re-execution is not possible.
void tuneAllocatorOrReexec(char** argv);

}  // namespace tov
