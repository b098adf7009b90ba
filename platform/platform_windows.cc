// Windows implementation of platform.h. Text crosses every system call as
// UTF-16; the rest of the studio sees UTF-8.
#include "platform/platform.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/files.h"
#include "core/text.h"
#include "core/wide_text.h"

namespace tov::platform {
namespace {

// One argument as the C runtime's command-line parser reads it back:
// quotes around anything with blanks or quotes, backslashes doubled only
// where they precede a quote.
std::wstring quoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(arg[i]);
  }
  out.push_back(L'"');
  return out;
}

std::wstring commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::wstring line = quoteArgument(widen(program));
  for (const auto& a : args) line += L" " + quoteArgument(widen(a));
  return line;
}

bool isFile(const std::string& path) {
  DWORD attrs = ::GetFileAttributesW(widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// "C:\...", "C:/..." or a "\\server\share" path.
bool isAbsolute(std::string_view p) {
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) {
    return true;
  }
  return p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
}

// The extensions that make a file executable, lower case, from PATHEXT.
std::vector<std::string> executableExtensions() {
  std::vector<std::string> out;
  const std::string pathext = getEnv("PATHEXT");
  for (std::string_view e : splitString(pathext, ";")) {
    e = trimSpace(e);
    if (e.empty()) continue;
    std::string ext = toLower(e);
    if (ext.front() != '.') ext.insert(ext.begin(), '.');
    out.push_back(std::move(ext));
  }
  if (out.empty()) out = {".com", ".exe", ".bat", ".cmd"};
  return out;
}

// `file` itself when its extension is executable, else the first of
// file+extension that exists.
std::optional<std::string> findExecutable(const std::string& file, const std::vector<std::string>& exts) {
  std::string lower = toLower(file);
  for (const auto& e : exts) {
    if (lower.size() > e.size() && endsWith(lower, e) && isFile(file)) return file;
  }
  for (const auto& e : exts) {
    if (isFile(file + e)) return file + e;
  }
  return std::nullopt;
}

// A started process and the job that holds it and everything it starts.
struct Started {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
};

std::mutex& startedMutex() {
  static std::mutex mu;
  return mu;
}
std::map<int, Started>& startedProcesses() {
  static std::map<int, Started> started;
  return started;
}

// A job whose processes all end when its last handle closes: the browser's
// helpers cannot outlive it, not even when this program ends abruptly.
HANDLE newKillOnCloseJob() {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (!job) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info)) {
    ::CloseHandle(job);
    return nullptr;
  }
  return job;
}

Result<PROCESS_INFORMATION> createProcess(const std::string& path, const std::vector<std::string>& args,
                                          DWORD flags) {
  std::string program = path;
  if (program.find_first_of("/\\:") == std::string::npos) {
    TOV_ASSIGN_OR_RETURN(program, lookPath(path, getEnv("PATH")));
  }
  std::wstring line = commandLine(path, args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handle is inherited: the child must not keep the listening socket or
  // an accepted connection alive after we exit. A console program gets no
  // console of its own, so its standard streams lead nowhere.
  flags |= CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW;
  if (!::CreateProcessW(widen(program).c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si,
                        &pi)) {
    return winError("fork/exec", program, ::GetLastError());
  }
  return pi;
}

}  // namespace

std::string getEnv(const std::string& name) {
  std::wstring wname = widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return "";
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.resize(n);
  }
}

Result<int> startProcess(const std::string& path, const std::vector<std::string>& args, ExitFn onExit) {
  // Suspended until it sits in its job, so nothing it starts escapes.
  TOV_ASSIGN_OR_RETURN(PROCESS_INFORMATION pi, createProcess(path, args, CREATE_SUSPENDED));
  HANDLE job = newKillOnCloseJob();
  if (job && !::AssignProcessToJobObject(job, pi.hProcess)) {
    ::CloseHandle(job);
    job = nullptr;
  }
  const int pid = static_cast<int>(pi.dwProcessId);
  {
    std::lock_guard<std::mutex> lock(startedMutex());
    startedProcesses()[pid] = Started{pi.hProcess, job};
  }
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  // The waiter owns the handles: once the program has ended, closing the job
  // ends whatever it left running.
  std::thread([pid, process = pi.hProcess, job, onExit = std::move(onExit)] {
    ::WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    {
      std::lock_guard<std::mutex> lock(startedMutex());
      startedProcesses().erase(pid);
    }
    if (job) ::CloseHandle(job);
    ::CloseHandle(process);
    if (onExit) onExit(static_cast<int>(code));
  }).detach();
  return pid;
}

Error startDetachedProcess(const std::string& path, const std::vector<std::string>& args) {
  // Outside any job of ours, so it may outlive us; when we run inside a job
  // that forbids leaving it, the program starts within it instead.
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  auto pi = createProcess(path, args, flags | CREATE_BREAKAWAY_FROM_JOB);
  if (!pi.ok()) pi = createProcess(path, args, flags);
  if (!pi.ok()) return pi.error();
  ::CloseHandle(pi->hThread);
  ::CloseHandle(pi->hProcess);
  return Error();
}

namespace {

// Detached programs whose ids were handed out: their handles stay open until
// waitForProcessExit sees them end, so the id cannot name another program in
// the meantime.
std::map<int, HANDLE>& detachedProcesses() {
  static std::map<int, HANDLE> detached;
  return detached;
}

}  // namespace

Result<int> startDetachedProcessWithId(const std::string& path, const std::vector<std::string>& args) {
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  auto pi = createProcess(path, args, flags | CREATE_BREAKAWAY_FROM_JOB);
  if (!pi.ok()) pi = createProcess(path, args, flags);
  if (!pi.ok()) return pi.error();
  ::CloseHandle(pi->hThread);
  const int pid = static_cast<int>(pi->dwProcessId);
  std::lock_guard<std::mutex> lock(startedMutex());
  detachedProcesses()[pid] = pi->hProcess;
  return pid;
}

Result<bool> waitForProcessExit(int pid, std::chrono::milliseconds timeout) {
  if (pid < 1) return errorf("プロセスIDが不正です: %d", {pid});
  HANDLE h = nullptr;
  bool ours = false;
  {
    std::lock_guard<std::mutex> lock(startedMutex());
    auto it = detachedProcesses().find(pid);
    if (it != detachedProcesses().end()) {
      h = it->second;
      ours = true;
    }
  }
  if (!h) {
    h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    // No such process (any more).
    if (!h) return ::GetLastError() == ERROR_INVALID_PARAMETER ? Result<bool>(true) : winError("wait", std::to_string(pid), ::GetLastError());
  }
  const DWORD ms = static_cast<DWORD>(std::clamp<int64_t>(timeout.count(), 0, INFINITE - 1));
  const DWORD rc = ::WaitForSingleObject(h, ms);
  const bool ended = rc == WAIT_OBJECT_0;
  if (ours && ended) {
    std::lock_guard<std::mutex> lock(startedMutex());
    detachedProcesses().erase(pid);
  }
  if (!ours || ended) ::CloseHandle(h);
  if (rc == WAIT_FAILED) return winError("wait", std::to_string(pid), ::GetLastError());
  return ended;
}

int currentProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

Error replaceFileAtomically(const std::string& path, std::string_view bytes, bool) {
  auto file = TempFile::create(folderOf(path));
  if (!file.ok()) return file.error();
  TOV_RETURN_IF_ERROR(file->write(bytes));
  TOV_RETURN_IF_ERROR(file->sync());
  // A running program's file cannot be replaced or removed, but it can be
  // renamed: it steps aside under a payload name and runs on from there. It
  // is removed at once when nothing runs it, else by a later start's removal
  // of stale payloads beside the program.
  if (isFile(path)) {
    const std::string aside = joinPath(folderOf(path), ".tov-payload-" + baseName(file->path()).substr(5));
    if (::MoveFileExW(widen(path).c_str(), widen(aside).c_str(), MOVEFILE_WRITE_THROUGH)) {
      if (Error e = file->commit(path)) {
        ::MoveFileExW(widen(aside).c_str(), widen(path).c_str(), MOVEFILE_WRITE_THROUGH);
        return e;
      }
      ::DeleteFileW(widen(aside).c_str());
      return Error();
    }
  }
  return file->commit(path);
}

std::vector<std::string> programArguments(int, char**) {
  std::vector<std::string> out;
  int count = 0;
  LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!args) return out;
  for (int i = 1; i < count; ++i) out.push_back(narrow(args[i]));
  ::LocalFree(args);
  return out;
}

void useUtf8Console() {
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
}

bool hasDisplay() { return true; }

bool browserRefusesThisUser() { return false; }

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return winError("GetModuleFileName", "", ::GetLastError());
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::string_view programFileName() { return "TolvaneArchiveStudio.exe"; }
std::string_view updaterFileName() { return "TolvaneUpdater.exe"; }
std::string stagingFileName(std::string_view version) { return ".tov-update-" + std::string(version) + ".exe.new"; }

Error killProcess(int pid) {
  if (pid < 1) return errorf("プロセスIDが不正です: %d", {pid});
  {
    std::lock_guard<std::mutex> lock(startedMutex());
    auto it = startedProcesses().find(pid);
    if (it != startedProcesses().end()) {
      // The whole tree: the program and everything it started.
      if (it->second.job && ::TerminateJobObject(it->second.job, 1)) return Error();
      if (::TerminateProcess(it->second.process, 1)) return Error();
      return winError("kill", std::to_string(pid), ::GetLastError());
    }
  }
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!h) {
    DWORD e = ::GetLastError();
    if (e == ERROR_INVALID_PARAMETER) return Error();  // no such process (any more)
    return winError("kill", std::to_string(pid), e);
  }
  Error err;
  if (!::TerminateProcess(h, 1)) {
    DWORD e = ::GetLastError();
    // Access is refused to a process that is already ending.
    DWORD code = 0;
    if (!(::GetExitCodeProcess(h, &code) && code != STILL_ACTIVE)) err = winError("kill", std::to_string(pid), e);
  }
  ::CloseHandle(h);
  return err;
}

Result<std::string> lookPath(const std::string& name, const std::string& pathList) {
  const std::vector<std::string> exts = executableExtensions();
  if (name.find_first_of(":\\/") != std::string::npos) {
    if (auto found = findExecutable(name, exts)) return *found;
    return errorf("exec: %q: executable file not found", {name});
  }
  if (!name.empty()) {
    for (std::string_view dir : splitString(pathList, ";")) {
      if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
      if (!isAbsolute(dir)) continue;
      std::string candidate(dir);
      if (candidate.back() != '\\' && candidate.back() != '/') candidate += '\\';
      candidate += name;
      if (auto found = findExecutable(candidate, exts)) return *found;
    }
  }
  return errorf("exec: %q: executable file not found in %%PATH%%", {name});
}

// Windows sockets raise no signal on a closed peer.
void ignoreBrokenPipes() {}

void openDefaultBrowser(const std::string& url) {
  // The system's own rundll32, never one from the current folder; detached,
  // because the default browser it starts must not end with us.
  wchar_t system[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  std::string rundll = narrow(std::wstring_view(system, n)) + "\\rundll32.exe";
  (void)startDetachedProcess(rundll, {"url.dll,FileProtocolHandler", url});
}

Result<std::string> userConfigDir(const EnvFn&) {
  // The per-user local application data folder, asked of the system itself.
  PWSTR path = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &path);
  std::string out = SUCCEEDED(hr) && path ? narrow(path) : std::string();
  ::CoTaskMemFree(path);
  if (out.empty()) return Error::msg("ユーザー設定フォルダーを決められません（ローカルアプリケーションデータフォルダーがありません）");
  return out;
}

std::vector<std::string> browserExecutableNames() { return {"chrome.exe", "msedge.exe"}; }

std::vector<std::string> browserInstallPaths(const EnvFn& env) {
  std::vector<std::string> out;
  for (const char* base : {"ProgramFiles", "ProgramFiles(x86)", "LocalAppData"}) {
    std::string dir = env(base);
    if (dir.empty()) continue;
    out.push_back(dir + "\\Google\\Chrome\\Application\\chrome.exe");
    out.push_back(dir + "\\Microsoft\\Edge\\Application\\msedge.exe");
  }
  return out;
}

std::vector<std::string> browserInstallPaths() { return browserInstallPaths(getEnv); }

}  // namespace tov::platform

namespace tov::platform {

// Browsers on Windows are window programs that write nothing to standard
// error and keep their crash reports in their profile: a start with options
// is an ordinary start.
Result<int> startProcess(const std::string& path, const std::vector<std::string>& args, ExitFn onExit,
                         const StartOptions&) {
  return startProcess(path, args, std::move(onExit));
}

std::string exitFailureText(int exitCode) {
  return exitCode == 0 ? "" : "終了コード " + std::to_string(static_cast<unsigned>(exitCode));
}

std::vector<std::pair<std::string, std::string>> browserEnvironment(const std::string&) { return {}; }

}  // namespace tov::platform
