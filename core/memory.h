// Giving freed memory back to the system.
#pragma once

namespace tov {

// Hands the memory that the allocator keeps in its free lists back to the
// system. Large structures built on one handler thread and freed later stay
// resident in that thread's allocator pool otherwise, so each rebuild of the
// archive on another thread would add its whole size to the process. Costs
// tens of milliseconds after a large free; cheap otherwise.
void releaseFreedMemory();

// A member that calls releaseFreedMemory() when its owner is destroyed;
// declared as the owner's first member it is destroyed last, after every
// other member has been freed.
struct ReleaseFreedMemoryLast {
  ReleaseFreedMemoryLast() = default;
  ReleaseFreedMemoryLast(const ReleaseFreedMemoryLast&) = default;
  ReleaseFreedMemoryLast& operator=(const ReleaseFreedMemoryLast&) = default;
  ~ReleaseFreedMemoryLast() { releaseFreedMemory(); }
};

}  // namespace tov
