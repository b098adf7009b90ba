/*
 * Runs the Linux implementation against real processes, pipes and files. Where a test needs an
 * exit status, the exit callback stores it on the background waiter thread and then notifies a
 * DoneSignal, and the test reads it only after waiting on that signal. Path lookup and the
 * configuration folder go through tables of cases in which an empty `want` means that an error is
 * expected. Files are created in temporary folders that are deleted when the test's scope ends.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/files.h"

namespace tov::platform {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tov-platform-XXXXXX").string();
    // mkdtemp writes the final name over the XXXXXX, so it needs the writable buffer of a local
    // string.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name, fs::perms perms) const {
    std::string p = joinPath(path_, name);
    EXPECT_TRUE(atomicFile(p, "#!/bin/sh\n").ok());
    fs::permissions(p, perms);
    return p;
  }

 private:
  std::string path_;
};

// Starts `args` under /bin/sh and waits for it to be reaped.
struct Finished {
  int pid = 0;
  // The raw status from waitpid, to be taken apart with WIFEXITED and WEXITSTATUS.
  int status = 0;
};
Finished runShell(const std::string& script) {
  DoneSignal done;
  auto status = std::make_shared<std::atomic<int>>(0);
  auto pid = startProcess("/bin/sh", {"-c", script}, [done, status](int st) {
    status->store(st);
    done.notify();
  });
  EXPECT_TRUE(pid.ok()) << pid.error().message();
  // The callback runs after waitpid has returned, so from here on the process is reaped and its
  // status stored.
  done.wait();
  return {pid.ok() ? *pid : 0, status->load()};
}

TEST(StartProcess, ReturnsTheProgramsOwnPidAndReapsIt) {
  TempDir dir;
  std::string out = joinPath(dir.path(), "pid");
  // $$ is the shell's own pid, so the file shows whether startProcess returned that one or a
  // helper's. The 3 shows that the exit code gets through.
  Finished f = runShell("echo $$ > " + out + "; exit 3");
  ASSERT_TRUE(WIFEXITED(f.status));
  EXPECT_EQ(WEXITSTATUS(f.status), 3);
  auto text = readFile(out);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, std::to_string(f.pid) + "\n");
  // Reaped: no zombie left under that id.
  EXPECT_EQ(::kill(f.pid, 0), -1);
  // Signal 0 delivers nothing and only checks that the pid exists. It would still succeed on a
  // zombie, so ESRCH proves the reaping.
  EXPECT_EQ(errno, ESRCH);
}

TEST(StartProcess, OptionsSetTheEnvironmentAndCollectStandardErrorOfTheWholeTree) {
  ::setenv("TOV_TEST_REPLACED", "ours", 1);
  auto errors = std::make_shared<ErrorTail>();
  DoneSignal done;
  // The grandchild outlives the program; its output is collected until it ends too.
  auto pid = startProcess("/bin/sh",
                          {"-c", "echo \"$TOV_TEST_REPLACED $TOV_TEST_ADDED\" >&2; echo out; "
                                 "(sleep 0.2; echo 'from a helper' >&2) & exit 0"},
                          [done](int) { done.notify(); },
                          StartOptions{{{"TOV_TEST_REPLACED", "theirs"}, {"TOV_TEST_ADDED", "new"}}, errors});
  ::unsetenv("TOV_TEST_REPLACED");
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  ASSERT_TRUE(done.waitFor(std::chrono::seconds(10)));
  // `done` fires when the shell exits, about 0.2 s before the helper writes. Only the end of the
  // pipe, once the helper has closed it too, makes lines() complete.
  ASSERT_TRUE(errors->waitFinished(std::chrono::seconds(10)));
  // "out" is missing because standard output still leads to /dev/null when errors are collected.
  EXPECT_EQ(errors->lines(), (std::vector<std::string>{"theirs new", "from a helper"}));
}

TEST(StartProcess, ChildInheritsNoDescriptorBeyondTheStandardStreams) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without O_CLOEXEC
  // With no close-on-exec flag on the pipe, only the closefrom action in spawnChild keeps it from
  // the shell. `test -e` then exits with 1.
  Finished f = runShell("test -e /proc/$$/fd/" + std::to_string(fds[1]));
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(WIFEXITED(f.status));
  EXPECT_EQ(WEXITSTATUS(f.status), 1) << "the write end of the pipe leaked into the child";
}

TEST(StartProcess, MissingExecutableIsAnError) {
  // The slash makes spawnChild skip lookPath, so the error comes from posix_spawn and carries the
  // "fork/exec" text.
  auto pid = startProcess("/nonexistent/browser", {});
  ASSERT_FALSE(pid.ok());
  EXPECT_EQ(pid.error().message(), "fork/exec /nonexistent/browser: no such file or directory");
}

TEST(KillProcess, EndsTheProcessAndRefusesGroupIds) {
  DoneSignal done;
  auto status = std::make_shared<std::atomic<int>>(0);
  // The loop uses shell builtins only, so killing the shell leaves no child of its own running.
  auto pid = startProcess("/bin/sh", {"-c", "while :; do :; done"}, [done, status](int st) {
    status->store(st);
    done.notify();
  });
  ASSERT_TRUE(pid.ok());
  EXPECT_TRUE(killProcess(*pid).ok());
  done.wait();
  ASSERT_TRUE(WIFSIGNALED(status->load()));
  EXPECT_EQ(WTERMSIG(status->load()), SIGKILL);
  EXPECT_TRUE(killProcess(*pid).ok()) << "a process that is gone is not an error";

  // These must be refused before kill() is reached: 0 would signal the test's own process group,
  // and -1 every process it may signal.
  for (int bad : {0, -1}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(killProcess(bad).message(), "プロセスIDが不正です: " + std::to_string(bad));
  }
}

TEST(LookPath, FindsOnlyExecutableFilesInAbsoluteFolders) {
  TempDir a, b;
  // A folder normally has execute bits too, so this one is turned down only by the regular-file
  // check.
  fs::create_directory(joinPath(a.path(), "dironly"));
  a.file("plain", fs::perms::owner_read | fs::perms::owner_write);
  std::string bPlain = b.file("plain", fs::perms::owner_all);
  std::string aTool = a.file("tool", fs::perms::owner_all);
  b.file("tool", fs::perms::owner_all);

  struct Case {
    std::string name, pathList, want;
  };
  // substr(1) drops the leading slash, turning /tmp/x into the relative tmp/x, which is skipped
  // like the empty entries and "relative". The last row has a slash in its name and so ignores the
  // list.
  const Case cases[] = {
      {"tool", a.path() + ":" + b.path(), aTool},
      {"plain", a.path() + ":" + b.path(), bPlain},  // not executable in a: keep looking
      {"dironly", a.path(), ""},
      {"tool", "::relative:" + b.path().substr(1), ""},
      {"tool", "", ""},
      {aTool, "", aTool},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.pathList);
    auto got = lookPath(c.name, c.pathList);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok());
      // This wording belongs to bare names; a failing name with a slash gets a message without "in
      // $PATH".
      EXPECT_EQ(got.error().message(), "exec: \"" + c.name + "\": executable file not found in $PATH");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(UserConfigDir, PrefersAbsoluteXdgThenHome) {
  struct Case {
    std::string xdg, home, want;
  };
  const Case cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg"},
      {"", "/home/u", "/home/u/.config"},
      {"relative/cfg", "/home/u", "/home/u/.config"},
      {"", "", ""},
      {"", "relative", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("XDG_CONFIG_HOME=" + c.xdg + " HOME=" + c.home);
    std::map<std::string, std::string> env{{"XDG_CONFIG_HOME", c.xdg}, {"HOME", c.home}};
    // A name absent from the map yields the empty text, as EnvFn requires for an unset variable.
    auto got = userConfigDir([&](const std::string& k) { return env[k]; });
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(),
                "ユーザー設定フォルダーを決められません（XDG_CONFIG_HOMEもHOMEも絶対パスで設定されていません）");
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ExecutablePath, IsTheAbsolutePathOfThisProgram) {
  auto path = executablePath();
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(path->front(), '/');
  // Tied to the name of the test binary, so renaming the build target means changing this too.
  EXPECT_EQ(baseName(*path), "tov_platform_test");
  EXPECT_TRUE(isRegularFile(*path));
}

TEST(WaitForProcessExit, SeesChildrenOthersAndZombiesEnd) {
  using namespace std::chrono_literals;
  // A child of ours that nobody waits for: reaped by the wait itself.
  auto child = startDetachedProcessWithId("/bin/sleep", {"0.2"});
  ASSERT_TRUE(child.ok());
  // A zero timeout looks once: waitpid with WNOHANG returns 0 while the sleep still runs.
  EXPECT_FALSE(*waitForProcessExit(*child, 0ms));
  EXPECT_TRUE(*waitForProcessExit(*child, 10s));
  // Ended and reaped by its own waiter: gone.
  DoneSignal ended;
  auto other = startProcess("/bin/true", {}, [&](int) { ended.notify(); });
  ASSERT_TRUE(ended.waitFor(std::chrono::seconds(10)));
  // The waiter has already reaped it, so waitpid fails and kill() reports ESRCH, which counts as
  // ended.
  EXPECT_TRUE(*waitForProcessExit(*other, 0ms));
  // Still running when the time is up.
  auto sleeper = startProcess("/bin/sleep", {"30"});
  EXPECT_FALSE(*waitForProcessExit(*sleeper, 50ms));
  ASSERT_TRUE(killProcess(*sleeper).ok());
  // This call and the background waiter compete to reap the process. Either may win and the answer
  // stays true; a waiter that loses gets no real status, which is harmless here without an onExit.
  EXPECT_TRUE(*waitForProcessExit(*sleeper, 10s));
  EXPECT_FALSE(waitForProcessExit(0, 0ms).ok());
}

TEST(ReplaceFileAtomically, ReplacesEvenARunningProgramAndLeavesNothingElse) {
  TempDir dir;
  const std::string program = joinPath(dir.path(), "prog");
  // `exec` turns the shell into the sleep under the same pid, so the final killProcess leaves
  // nothing behind.
  ASSERT_TRUE(replaceFileAtomically(program, "#!/bin/sh\nexec sleep 30\n", true).ok());
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  auto running = startProcess(program, {});
  ASSERT_TRUE(running.ok());
  ASSERT_TRUE(replaceFileAtomically(program, "new", false).ok());
  EXPECT_EQ(*readFile(program), "new");
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
  // One entry means that neither replacement left its temporary file in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  (void)killProcess(*running);
  EXPECT_EQ(currentProcessId(), ::getpid());
}

}  // namespace
}  // namespace tov::platform
