// The process list on Windows, from a snapshot of the system's processes.
// Command lines of other processes are not read: a browser started here runs
// in a job object that ends its whole tree, so its helpers need no search.
#include "browser/process_scan.h"

#include <windows.h>
#include <tlhelp32.h>

#include "core/files.h"
#include "core/wide_text.h"


namespace tov::internal {

std::vector<ProcessEntry> listProcesses() {
  std::vector<ProcessEntry> out;
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snap, &e); more; more = ::Process32NextW(snap, &e)) {
    ProcessEntry p;
    p.pid = static_cast<int>(e.th32ProcessID);
    p.ppid = static_cast<int>(e.th32ParentProcessID);
    p.state = 'R';
    out.push_back(std::move(p));
  }
  ::CloseHandle(snap);
  return out;
}

bool processAlive(int pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  bool alive = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return alive;
}

bool profileLockHeld(const std::string& folder) {
  // A running browser keeps its profile's lock file open without sharing:
  // opening it fails while that browser lives.
  HANDLE h = ::CreateFileW(widen(joinPath(folder, "lockfile")).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return false;
  }
  return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

}  // namespace tov::internal
