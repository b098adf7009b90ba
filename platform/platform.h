// The operating-system services the studio relies on: starting and killing
// processes, the executable search path, the default browser, the windows
// of a process and the user's folders. This header is the same on every
// system; platform_linux.cc and window_close_x11.cc implement it for Linux,
// platform_windows.cc and window_close_win32.cc for Windows.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <memory>
#include <utility>

#include "core/error.h"
#include "core/result.h"
#include "platform/error_tail.h"

namespace tov::platform {

// Looks up an environment variable; the empty text when it is unset. Names
// and values are UTF-8 on every system.
// Start-up code takes one of these so tests can hand in their own environment.
using EnvFn = std::function<std::string(const std::string& name)>;

// The process environment.
std::string getEnv(const std::string& name);

// Whether windows can open in this session (on Linux: a DISPLAY or
// WAYLAND_DISPLAY is set; Windows always has its desktop).
bool hasDisplay();
// Whether this process runs as a user the browser refuses to run as without
// its sandbox switch (root on Linux).
bool browserRefusesThisUser();

// Called once with the wait status when a started process has ended.
using ExitFn = std::function<void(int waitStatus)>;

// Starts `path` with `args` (the arguments after the program name) and does
// not wait for it. Its standard streams lead nowhere and it inherits no other
// descriptor or handle. On Windows it runs in a job object of its own, so
// killing it (or the end of this program) ends everything it started too. Returns the process id of the program itself (not of a helper),
// so callers can later kill it or find its windows. A background waiter reaps
// the process when it ends, so it never lingers as a zombie, and then calls
// `onExit` when given. An executable that cannot be started is an error.
Result<int> startProcess(const std::string& path, const std::vector<std::string>& args,
                         ExitFn onExit = nullptr);

// What startProcess may change about a started program (Linux; Windows
// browsers write no standard error and need no other environment, so there
// it starts the program as the call without options does).
struct StartOptions {
  // Set in the program's environment, replacing our values of these names.
  std::vector<std::pair<std::string, std::string>> env;
  // When set, the program's standard error (and that of the programs it
  // starts) is read into it for as long as any of them writes, instead of
  // leading nowhere.
  std::shared_ptr<ErrorTail> errors;
};
Result<int> startProcess(const std::string& path, const std::vector<std::string>& args, ExitFn onExit,
                         const StartOptions& options);

// How a started program ended, from the status its ExitFn received: empty
// for a normal end with status 0, else "終了コード 1" or "シグナル 9".
std::string exitFailureText(int waitStatus);

// The environment a browser gets so that everything it writes stays inside
// its profile folder `profile`: on Linux its crash reports and caches, which
// it otherwise keeps in the user's own folders whatever profile it is given.
// Empty where the browser keeps them in its profile anyway (Windows).
std::vector<std::pair<std::string, std::string>> browserEnvironment(const std::string& profile);

// Starts `path` with `args` as `startProcess` does, but in a session of its
// own and without keeping anything of it: the program may outlive us.
Error startDetachedProcess(const std::string& path, const std::vector<std::string>& args);

// Starts `path` with `args` as `startDetachedProcess` does (own session,
// standard streams on /dev/null, nothing inherited) and returns its process
// id, so the caller can watch it with waitForProcessExit or end it with
// killProcess. Nothing waits for it in the background: when it ends before
// the caller, waitForProcessExit is what notices (and reaps) it.
Result<int> startDetachedProcessWithId(const std::string& path, const std::vector<std::string>& args);

// Waits until process `pid` has ended, at most `timeout` (zero: only looks).
// True when it has ended (or never existed), false when it still runs after
// `timeout`. A process that has ended but was not yet reaped by its parent
// counts as ended; a child of ours is reaped here. A `pid` below 1 is an error.
Result<bool> waitForProcessExit(int pid, std::chrono::milliseconds timeout);

// The id of this process.
int currentProcessId();

// Makes `path` hold exactly `bytes`, so that it names either the complete old
// file or the complete new one at every moment: the bytes go to a temporary
// file in the same folder, are flushed to stable storage and take the name in
// one rename. With `executable` the file can be run (mode 0755, else 0644).
// `path` may be the file of a running program, including this one: the
// running program keeps its old image. (Windows refuses to replace a running
// program's file, so there the old file first steps aside under a
// ".tov-payload-*.tmp" name, removed at once when nothing runs it, else by a
// later start's removal of stale payloads.) The temporary file never
// outlives a failure.
Error replaceFileAtomically(const std::string& path, std::string_view bytes, bool executable);

// The arguments after the program name, as UTF-8 (on Windows read from the
// system's UTF-16 command line, whatever the console's code page).
std::vector<std::string> programArguments(int argc, char** argv);
// Makes the console show the UTF-8 text the program writes (Windows; a
// no-op elsewhere).
void useUtf8Console();

// The absolute path of this program's own file.
Result<std::string> executablePath();
// The file name the released program carries, and its updater's, which lies
// in the same folder.
std::string_view programFileName();
std::string_view updaterFileName();
// The name a verified new program file of `version` waits under beside the
// program until the updater puts it in place.
std::string stagingFileName(std::string_view version);

// Ends the process at once (no chance to clean up). A process that is already
// gone is not an error.
Error killProcess(int pid);

// The full path of the executable `name` on the search path `pathList`
// (folders separated by ":"; on Windows by ";", and a name without one of the
// PATHEXT extensions is tried with each of them). A name containing a folder
// separator is checked as it is. Relative folders in the list are skipped, so
// nothing is started from whatever the current folder happens to be.
Result<std::string> lookPath(const std::string& name, const std::string& pathList);

// Keeps the process alive when a peer closes a connection we still write to:
// the write then fails with an error instead of ending the program.
void ignoreBrokenPipes();

// Opens `url` in the user's default browser without waiting; every failure is
// ignored because the address is also printed on the console.
void openDefaultBrowser(const std::string& url);

// What closeProcessWindows did: how many windows were asked to close, and
// the error when the window list could not be read (the count then covers
// the windows asked before it).
struct WindowCloseResult {
  int asked = 0;
  Error error;
};

// Asks every visible top-level window of process `pid` whose title begins
// with `titlePrefix` to close, the way the window's own close button would
// (the window manager's delete-window request); the program may still ask
// the user or clean up first. Windows of other processes, and windows of
// `pid` with another title, are never touched. A `pid` below 1 asks none.
WindowCloseResult closeProcessWindows(int pid, std::string_view titlePrefix);

// The user's configuration folder. Linux: XDG_CONFIG_HOME when it is an
// absolute path, else $HOME/.config when HOME is an absolute path, else an
// error. Windows: the local application data folder the system reports.
Result<std::string> userConfigDir(const EnvFn& env);

// Executable names of Chrome and Edge to look up on the search path, in order.
std::vector<std::string> browserExecutableNames();
// Full paths where Chrome and Edge are usually installed, in order; on
// Windows they lie under the folders that `env` names.
std::vector<std::string> browserInstallPaths(const EnvFn& env);
std::vector<std::string> browserInstallPaths();

}  // namespace tov::platform
