#include "browser/process_scan.h"

#include <map>
#include <set>

namespace tov::internal {

std::vector<int> descendantsOf(int pid, const std::vector<ProcessEntry>& all) {
  std::multimap<int, int> children;
  for (const auto& e : all) children.emplace(e.ppid, e.pid);
  std::vector<int> out;
  // A parent id may be stale and reused (Windows keeps ids of ended
  // parents), which can close a loop; each process is visited once.
  std::set<int> seen{pid};
  std::vector<int> todo{pid};
  while (!todo.empty()) {
    int p = todo.back();
    todo.pop_back();
    auto [first, last] = children.equal_range(p);
    for (auto it = first; it != last; ++it) {
      if (!seen.insert(it->second).second) continue;
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

}  // namespace tov::internal
