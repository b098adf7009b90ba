// What the browser module needs to know about other processes: the tree
// below a started browser and the profiles that running browsers use.
// Internal to the browser module (and its tests); Linux reads /proc.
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

}  // namespace tov::internal
