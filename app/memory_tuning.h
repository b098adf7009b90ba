// Allocator settings for loading large archives.
#pragma once

namespace tov {

// Loading a 350 MiB archive writes several hundred MiB of fresh memory, and
// on the machines we measured, touching it in 4 KiB pages almost doubles
// the load's processor time (page faults and address translation misses;
// see the benchmarks in the README). The C library offers huge pages for
// its memory only as a setting read at process start, with no call to
// change it later, so this re-executes the program once with that setting
// (the process id stays the same). Returns when nothing needs doing or the
// re-execution is not possible. Memory freed later is handed back by
// releaseFreedMemory() (core/memory.h), which works with these pages.
void tuneAllocatorOrReexec(char** argv);

}  // namespace tov
