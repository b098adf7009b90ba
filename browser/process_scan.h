// What the browser module needs to know about other processes: the tree
// below a started browser and the profiles that running browsers use.
// Internal to the browser module (and its tests); Linux reads /proc,
// Windows takes a snapshot of the process list.
#pragma once

#include <string>
#include <vector>

namespace tov::internal {

struct ProcessEntry {
  int pid = 0;
  int ppid = 0;
  char state = '?';               // 'Z' for a zombie
  std::vector<std::string> args;  // empty when unreadable (zombies, kernel threads)
};

// Every process that can be read now.
std::vector<ProcessEntry> listProcesses();

// The processes below `pid` (children, grandchildren, ...) in `all`.
std::vector<int> descendantsOf(int pid, const std::vector<ProcessEntry>& all);

// True when `pid` exists and has not yet ended (a zombie has ended).
bool processAlive(int pid);

// True when a running browser on this machine holds the lock of the profile
// `folder` (Linux: the "SingletonLock" link names this host and a live
// process; Windows: the profile's "lockfile" is held open).
bool profileLockHeld(const std::string& folder);

}  // namespace tov::internal
