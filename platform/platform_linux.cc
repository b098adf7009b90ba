// Linux implementation of platform.h.
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "core/files.h"
#include "core/text.h"

extern char** environ;

namespace tov::platform {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Owns the spawn attribute objects so every return path releases them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::string getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

namespace {

// Our environment with `changes` applied, as "NAME=value" texts.
std::vector<std::string> changedEnvironment(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : changes) replaced = replaced || n == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [n, v] : changes) out.push_back(n + "=" + v);
  return out;
}

// Starts `path` with `args`, standard streams on /dev/null and no other
// descriptor inherited; with `newSession`, in a session of its own. With
// `errFd` (not -1) standard error goes there instead; `env` changes the
// environment it gets.
Result<pid_t> spawnChild(const std::string& path, const std::vector<std::string>& args, bool newSession,
                         int errFd = -1, const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::string program = path;
  if (program.find('/') == std::string::npos) {
    TOV_ASSIGN_OR_RETURN(program, lookPath(path, getEnv("PATH")));
  }

  SpawnSetup s;
  // The child sees /dev/null on its standard streams (a browser writes a lot
  // there) and none of our descriptors: it must not keep the listening socket
  // or an accepted connection alive after we exit.
  for (int fd : {0, 1, 2}) {
    int flags = fd == 0 ? O_RDONLY : O_WRONLY;
    int e = fd == 2 && errFd >= 0 ? posix_spawn_file_actions_adddup2(&s.actions, errFd, 2)
                                  : posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", flags, 0);
    if (e) return errnoError("fork/exec", program, e);
  }
  if (int e = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3)) {
    return errnoError("fork/exec", program, e);
  }
  // Handler threads may block signals; the child starts with a clean mask and
  // SIGPIPE at its default action.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&s.attr, &empty);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&s.attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> envTexts;
  std::vector<char*> envp;
  if (!env.empty()) {
    envTexts = changedEnvironment(env);
    for (auto& e : envTexts) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  pid_t pid = 0;
  if (int e = posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), env.empty() ? environ : envp.data())) {
    return errnoError("fork/exec", program, e);
  }
  return pid;
}

}  // namespace

Result<int> startProcess(const std::string& path, const std::vector<std::string>& args,
                         ExitFn onExit) {
  return startProcess(path, args, std::move(onExit), StartOptions{});
}

Result<int> startProcess(const std::string& path, const std::vector<std::string>& args, ExitFn onExit,
                         const StartOptions& options) {
  int errPipe[2] = {-1, -1};
  if (options.errors && ::pipe2(errPipe, O_CLOEXEC) != 0) return errnoError("pipe", path, errno);
  auto spawned = spawnChild(path, args, false, errPipe[1], options.env);
  if (errPipe[1] >= 0) ::close(errPipe[1]);
  if (!spawned.ok()) {
    if (errPipe[0] >= 0) ::close(errPipe[0]);
    return spawned.error();
  }
  const pid_t pid = *spawned;
  if (errPipe[0] >= 0) {
    // Read for as long as anyone holds the other end (the program's helpers
    // inherit it), so no writer ever blocks on a full pipe.
    std::thread([fd = errPipe[0], tail = options.errors] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        tail->add(std::string_view(buf, static_cast<size_t>(n)));
      }
      ::close(fd);
      tail->finish();
    }).detach();
  }
  // The waiter owns nothing but the pid; it outlives the caller's interest in
  // the process and ends with it.
  std::thread([pid, onExit = std::move(onExit)] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (onExit) onExit(status);
  }).detach();
  return static_cast<int>(pid);
}

Error killProcess(int pid) {
  // kill() with 0 or a negative id would reach a whole process group.
  if (pid < 1) return errorf("プロセスIDが不正です: %d", {pid});
  if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) {
    return errnoError("kill", std::to_string(pid), errno);
  }
  return Error();
}

Result<std::string> lookPath(const std::string& name, const std::string& pathList) {
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return errorf("exec: %q: executable file not found", {name});
  }
  if (!name.empty()) {
    for (std::string_view dir : splitString(pathList, ":")) {
      if (dir.empty() || dir.front() != '/') continue;
      std::string candidate = joinPath(dir, name);
      if (isExecutableFile(candidate)) return candidate;
    }
  }
  return errorf("exec: %q: executable file not found in $PATH", {name});
}

void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

void openDefaultBrowser(const std::string& url) {
  (void)startProcess("xdg-open", {url});
}

Result<std::string> userConfigDir(const EnvFn& env) {
  std::string xdg = env("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = env("HOME");
  if (!home.empty() && home.front() == '/') return joinPath(home, ".config");
  return Error::msg("ユーザー設定フォルダーを決められません（XDG_CONFIG_HOMEもHOMEも絶対パスで設定されていません）");
}

std::vector<std::string> browserExecutableNames() {
  return {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser",
          "microsoft-edge", "microsoft-edge-stable"};
}

Error startDetachedProcess(const std::string& path, const std::vector<std::string>& args) {
  // No waiter: the program is meant to outlive us, and once we have ended
  // the system adopts and reaps it.
  return spawnChild(path, args, true).error();
}

std::vector<std::string> programArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void useUtf8Console() {}

bool hasDisplay() { return !getEnv("DISPLAY").empty() || !getEnv("WAYLAND_DISPLAY").empty(); }

bool browserRefusesThisUser() { return ::geteuid() == 0; }

std::string exitFailureText(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    return WEXITSTATUS(waitStatus) == 0 ? "" : "終了コード " + std::to_string(WEXITSTATUS(waitStatus));
  }
  if (WIFSIGNALED(waitStatus)) return "シグナル " + std::to_string(WTERMSIG(waitStatus));
  return "終了状態 " + std::to_string(waitStatus);
}

std::vector<std::pair<std::string, std::string>> browserEnvironment(const std::string& profile) {
  // Chrome, Edge and Chromium keep crash reports under their default profile
  // folder in CHROME_CONFIG_HOME (else XDG_CONFIG_HOME, else ~/.config), and
  // caches (theirs and the desktop libraries') under XDG_CACHE_HOME, whatever
  // --user-data-dir says. Moving only these keeps the user's desktop settings.
  return {{"CHROME_CONFIG_HOME", joinPath(profile, ".config")}, {"XDG_CACHE_HOME", joinPath(profile, ".cache")}};
}

Result<std::string> executablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return errnoError("readlink", "/proc/self/exe", errno);
  if (static_cast<size_t>(n) >= buf.size()) return Error::msg("readlink /proc/self/exe: path too long");
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string_view programFileName() { return "TolvaneArchiveStudio"; }
std::string_view updaterFileName() { return "TolvaneUpdater"; }
std::string stagingFileName(std::string_view version) { return ".tov-update-" + std::string(version) + ".new"; }

std::vector<std::string> browserInstallPaths(const EnvFn&) { return browserInstallPaths(); }

std::vector<std::string> browserInstallPaths() {
  return {"/opt/google/chrome/chrome", "/opt/microsoft/msedge/msedge", "/usr/bin/chromium",
          "/usr/bin/chromium-browser", "/snap/bin/chromium"};
}

}  // namespace tov::platform

namespace tov::platform {

Result<int> startDetachedProcessWithId(const std::string& path, const std::vector<std::string>& args) {
  TOV_ASSIGN_OR_RETURN(pid_t pid, spawnChild(path, args, true));
  return static_cast<int>(pid);
}

namespace {

// True when `pid` is gone or a zombie nobody has reaped yet.
bool processEnded(int pid) {
  int status = 0;
  pid_t reaped = ::waitpid(pid, &status, WNOHANG);
  if (reaped == pid) return true;
  if (reaped == 0) return false;  // our child, still running
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return !fileExists("/proc/" + std::to_string(pid));
  // "pid (name) S ...": the state follows the last ")".
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

}  // namespace

Result<bool> waitForProcessExit(int pid, std::chrono::milliseconds timeout) {
  if (pid < 1) return errorf("プロセスIDが不正です: %d", {pid});
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (processEnded(pid)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(20), deadline - std::chrono::steady_clock::now()));
  }
}

int currentProcessId() { return static_cast<int>(::getpid()); }

Error replaceFileAtomically(const std::string& path, std::string_view bytes, bool executable) {
  size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  auto file = TempFile::create(folder);
  if (!file.ok()) return file.error();
  TOV_RETURN_IF_ERROR(file->write(bytes));
  TOV_RETURN_IF_ERROR(file->sync());
  if (::chmod(file->path().c_str(), executable ? 0755 : 0644) != 0) return errnoError("chmod", file->path(), errno);
  return file->commit(path);
}

}  // namespace tov::platform
