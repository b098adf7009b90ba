/*
 * Answers questions about processes from /proc. Listing and the liveness check both rest on
 * readStat, and the profile lock check rests on liveness. A process may end between two reads, so
 * an unreadable one is skipped or counts as ended instead of raising an error.
 */
#include "browser/process_scan.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>

#include "core/files.h"

namespace tov::internal {
namespace {

// Parses /proc/<pid>/stat: "pid (comm) state ppid ..."; comm may hold spaces
// and parentheses, so the fields are read after the last ')'.
bool readStat(int pid, ProcessEntry* out) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return false;
  auto close = stat->rfind(')');
  // In "7 (a b) S 1" the last ")" is at 6, the state at 8 and the parent id at 10.
  if (close == std::string::npos || close + 4 >= stat->size()) return false;
  out->pid = pid;
  out->state = (*stat)[close + 2];
  out->ppid = std::atoi(stat->c_str() + close + 4);
  return true;
}

}  // namespace

std::vector<ProcessEntry> listProcesses() {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* d = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    // Skips entries that are not process ids, such as "self".
    if (*end != '\0' || pid <= 0) continue;
    ProcessEntry e;
    if (!readStat(static_cast<int>(pid), &e)) continue;
    // Arguments are separated by zero bytes. If they cannot be read, the entry is kept without
    // them.
    if (auto cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline"); cmdline.ok()) {
      size_t start = 0;
      while (start < cmdline->size()) {
        size_t zero = cmdline->find('\0', start);
        if (zero == std::string::npos) zero = cmdline->size();
        e.args.push_back(cmdline->substr(start, zero - start));
        start = zero + 1;
      }
    }
    out.push_back(std::move(e));
  }
  ::closedir(dir);
  return out;
}

bool processAlive(int pid) {
  ProcessEntry e;
  return readStat(pid, &e) && e.state != 'Z' && e.state != 'X';
}

bool profileLockHeld(const std::string& folder) {
  char target[512];
  ssize_t n = ::readlink(joinPath(folder, "SingletonLock").c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  // readlink adds no terminator, so the length must come from n.
  std::string lock(target, static_cast<size_t>(n));  // "<host>-<pid>"
  // Host names may contain dashes: "my-pc-123" splits into "my-pc" and 123.
  auto dash = lock.rfind('-');
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  if (dash == std::string::npos || lock.substr(0, dash) != host) return false;
  int pid = std::atoi(lock.c_str() + dash + 1);
  return pid > 0 && processAlive(pid);
}

}  // namespace tov::internal
