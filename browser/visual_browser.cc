#include "browser/visual_browser.h"

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "browser/browser_exit.h"
#include "browser/process_scan.h"
#include "browser/tcp_conn.h"
#include "browser/tick_wait.h"
#include "core/files.h"
#include "core/fs_path.h"
#include "core/json_read.h"
#include "core/text.h"
#include "platform/platform.h"

namespace tov {

const ErrorKind errLocalStartupTimeout{"errLocalStartupTimeout"};

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Answers of /json/list are read up to this size.
constexpr size_t kListLimit = 1048576;
// A profile folder younger than this may belong to a launch that has not yet
// started its browser; the start-up cleanup leaves it alone.
constexpr auto kStaleProfileMinAge = std::chrono::seconds(60);

// What a start-up that timed out asks the operator to look at.
#ifdef _WIN32
constexpr std::string_view kStartupHint = "起動画面・Windowsのセキュリティ設定・ブラウザー設定を確認してください";
#else
constexpr std::string_view kStartupHint = "起動画面・画面（DISPLAY）の設定・ブラウザー設定を確認してください";
#endif

Error localStartupTimeout() {
  static const Error e = Error::of(errLocalStartupTimeout, "専用ブラウザーのローカル接続初期化がタイムアウト");
  return e;
}

// A duration as the studio prints it: "23s", "300ms", "1.5s".
std::string durationText(milliseconds d) {
  const int64_t ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string s = std::to_string(ms / 1000);
  if (int64_t frac = ms % 1000) {
    std::string f = std::to_string(frac + 1000).substr(1);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + "s";
}

// The first line of DevToolsActivePort as a port, or 0 when it is not one.
int parseActivePort(std::string_view content) {
  std::string_view first = trimSpace(content);
  first = trimSpace(first.substr(0, first.find('\n')));
  if (first.empty() || first.size() > 5 || first.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  int port = std::stoi(std::string(first));
  return port >= 1 && port <= 65535 ? port : 0;
}

struct ListedTarget {
  std::string type;
  std::string webSocketDebuggerUrl;
};

Error decode(json::od::value& v, ListedTarget* out) {
  return json::forEachField(v, [&](std::string_view key, json::od::value& f) -> Error {
    if (key == "type") return json::decode(f, &out->type);
    if (key == "webSocketDebuggerUrl") return json::decode(f, &out->webSocketDebuggerUrl);
    return json::validate(f);
  });
}

std::string canonicalPath(const std::string& p) {
  std::error_code ec;
  auto c = std::filesystem::weakly_canonical(fsPath(p), ec);
  return ec ? p : pathText(c);
}

// True when a running process was started with `folder` as its profile, or
// the browser's own lock in the folder names a live process of this host.
bool profileInUse(const std::string& folder, const std::vector<internal::ProcessEntry>& processes) {
  const std::string want = canonicalPath(folder);
  constexpr std::string_view kFlag = "--user-data-dir=";
  for (const auto& p : processes) {
    if (p.state == 'Z') continue;
    for (const auto& arg : p.args) {
      if (startsWith(arg, kFlag) && canonicalPath(arg.substr(kFlag.size())) == want) return true;
    }
  }
  return internal::profileLockHeld(folder);
}

// The processes below `pid` (when not 0) and every process started with
// `profile` as its profile: a browser's helpers, also those whose browser has
// already ended.
std::vector<int> browserHelpers(int pid, const std::string& profile) {
  const auto processes = internal::listProcesses();
  std::vector<int> out = pid > 0 ? internal::descendantsOf(pid, processes) : std::vector<int>{};
  if (!profile.empty()) {
    const std::string flag = "--user-data-dir=" + profile;
    for (const auto& p : processes) {
      if (p.pid == pid || p.state == 'Z') continue;
      for (const auto& arg : p.args) {
        if (arg == flag) {
          out.push_back(p.pid);
          break;
        }
      }
    }
  }
  return out;
}

// Removes the folder in the temporary folder that holds the browser's
// single-instance socket (the profile's "SingletonSocket" link points into
// it); a browser that is killed never removes it itself. Only a folder
// directly inside the temporary folder is touched.
void removeSingletonSocketFolder(const std::string& profile) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target = fs::read_symlink(fsPath(profile) / "SingletonSocket", ec);
  if (ec || target.filename() != "SingletonSocket") return;
  fs::path folder = target.parent_path();
  if (canonicalPath(pathText(folder.parent_path())) != canonicalPath(systemTempDir()) ||
      folder.filename().string().empty()) {
    return;
  }
  fs::remove_all(folder, ec);
}

}  // namespace

visualBrowser::~visualBrowser() { Close(); }

void visualBrowser::Close() {
  if (ws) {
    ws->closeConn();
    ws.reset();
  }
  const auto until = Clock::now() + timings.exitWait;
  DoneSignal ended = exited;
  std::vector<int> helpers;
  if (pid > 0) {
    // The browser's helpers end with it, but the profile is removed only once
    // none of them can still write into it.
    helpers = browserHelpers(pid, profile);
    (void)platform::killProcess(pid);
    for (int helper : helpers) (void)platform::killProcess(helper);
    exited.waitFor(timings.exitWait);
    for (int helper : helpers) {
      while (internal::processAlive(helper) && Clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
    }
    pid = 0;
  } else {
    ended.notify();  // `exited` of a browser never started would never come
  }
  if (!profile.empty()) {
    removeSingletonSocketFolder(profile);
    // A helper that outlived its browser may still add files while the folder
    // is removed; remove again until it is gone or the wait is over.
    for (;;) {
      std::error_code ec;
      std::filesystem::remove_all(fsPath(profile), ec);
      if (!std::filesystem::exists(fsPath(profile), ec) || Clock::now() >= until) break;
      for (int helper : browserHelpers(0, profile)) (void)platform::killProcess(helper);
      std::this_thread::sleep_for(milliseconds(20));
    }
    std::error_code ec;
    bool settled = ended.notified() && !std::filesystem::exists(fsPath(profile), ec);
    for (int helper : helpers) settled = settled && !internal::processAlive(helper);
    if (!settled) {
      // On a busy machine a killed browser can take longer than the wait to
      // end, and may write into its profile until it has: finish without
      // holding up the task. What still outlives that goes at the next start.
      std::thread([folder = profile, ended, helpers, t = timings] {
        (void)internal::removeClosedProfile(folder, ended, helpers, t.leftoverTick, t.leftoverLimit);
      }).detach();
    }
    profile.clear();
  }
}

bool internal::removeClosedProfile(const std::string& folder, const DoneSignal& exited,
                                   const std::vector<int>& helpers, milliseconds tick, milliseconds limit) {
  const auto until = Clock::now() + limit;
  bool goneBefore = false;
  for (;;) {
    for (int helper : browserHelpers(0, folder)) (void)platform::killProcess(helper);
    std::error_code ec;
    std::filesystem::remove_all(fsPath(folder), ec);
    bool gone = exited.notified() && !std::filesystem::exists(fsPath(folder), ec);
    for (int helper : helpers) gone = gone && !internal::processAlive(helper);
    if (gone && goneBefore) return true;
    if (Clock::now() >= until) return gone;
    goneBefore = gone;
    std::this_thread::sleep_for(tick);
  }
}

Result<std::string> localPageWS(const Context& ctx, int port) {
  const browserTimings t = currentBrowserTimings();
  Context c = Context::withTimeout(ctx, t.listTimeout);
  TOV_ASSIGN_OR_RETURN(auto conn, internal::TcpConn::connect(c, "127.0.0.1", port, t.listTimeout));
  conn->setContext(&c);
  conn->setDeadline(c.deadline());
  const std::string hostPort = "127.0.0.1:" + std::to_string(port);
  TOV_RETURN_IF_ERROR(
      conn->writeAll("GET /json/list HTTP/1.1\r\nHost: " + hostPort + "\r\nConnection: close\r\n\r\n"));
  TOV_ASSIGN_OR_RETURN(internal::HttpHead head, internal::readHttpHead(*conn));
  if (head.status != 200) return errorf("debug HTTP %d", {head.status});
  std::string body;
  if (std::string length = head.header("Content-Length"); !length.empty()) {
    if (length.find_first_not_of("0123456789") != std::string::npos || length.size() > 12) {
      return Error::msg("bad Content-Length " + quote(length));
    }
    size_t n = std::min<size_t>(std::stoull(length), kListLimit);
    Error e = conn->readExact(n, &body);
    if (e && !internal::isEndOfStream(e)) return e;
  } else {
    TOV_ASSIGN_OR_RETURN(body, conn->readAll(kListLimit));
  }
  List<ListedTarget> targets;
  json::od::parser parser;
  TOV_RETURN_IF_ERROR(
      json::parseText(parser, body, [&](json::od::value& v) { return json::decodeList(v, &targets); }));
  for (const auto& target : targets) {
    if (target.type == "page" && !target.webSocketDebuggerUrl.empty()) return target.webSocketDebuggerUrl;
  }
  return Error::msg("表示タブがまだありません");
}

Result<BrowserPtr> launchVisualBrowserOnce(const Context& ctx, const std::string& path) {
  auto b = std::make_unique<visualBrowser>();
  const browserTimings t = b->timings;

  TOV_ASSIGN_OR_RETURN(std::string folder, makeUniqueFolder(systemTempDir(), kVisualProfilePrefix));
  b->profile = folder;

  DoneSignal exited = b->exited;
  auto pid = platform::startProcess(path,
                                    {"--remote-debugging-port=0", "--remote-debugging-address=127.0.0.1",
                                     "--user-data-dir=" + folder, "--no-first-run", "--no-default-browser-check",
                                     "--new-window", "about:blank"},
                                    [exited, status = b->exitStatus](int waitStatus) {
                                      *status = waitStatus;  // read only once `exited` is signalled
                                      exited.notify();
                                    },
                                    platform::StartOptions{platform::browserEnvironment(folder), b->errors});
  if (!pid.ok()) {
    b->Close();
    return errorf("通常のChrome/Edgeを起動できません: %w", {pid.error()});
  }
  b->pid = *pid;

  // Each step is bounded by the start-up limit as well as by the caller.
  const Context attempt = Context::withTimeout(ctx, t.launchLimit);
  internal::TickWait ticker(t.launchTick, t.launchLimit);
  const std::string portFile = joinPath(folder, "DevToolsActivePort");
  for (;;) {
    switch (ticker.wait(ctx)) {
      case internal::TickWait::kEnded:
        b->Close();
        return ctx.err();
      case internal::TickWait::kLimit:
        b->Close();
        return errorf("%w（%s）。" + std::string(kStartupHint), {localStartupTimeout(), durationText(t.launchLimit)});
      case internal::TickWait::kTick:
        break;
    }
    if (b->exited.notified()) {
      // A browser that ended before its endpoint answered never will: say
      // why now instead of after the time limit, and do not retry.
      auto errors = b->errors;
      const int status = *b->exitStatus;
      b->Close();
      errors->waitFinished(milliseconds(500));  // the last lines may still be in the pipe
      Error e = Error::msg("専用ブラウザーが起動直後に終了しました" + earlyExitDetail(status, *errors));
      reportEarlyExit(e.message());
      return e;
    }
    auto content = readFile(portFile);
    if (!content.ok()) continue;
    int port = parseActivePort(*content);
    if (port == 0) continue;
    b->debugPort = port;
    auto address = localPageWS(attempt, port);
    if (!address.ok()) continue;
    auto socket = dialCDP(attempt, *address);
    if (!socket.ok()) continue;
    b->ws = std::move(socket).value();
    return b;
  }
}

Result<BrowserPtr> retryLocalBrowserStartup(const Context& ctx, const std::string& path, int attempts,
                                            milliseconds pause, const StartupProgress& progress,
                                            const BrowserLauncher& launcher) {
  if (attempts < 1) attempts = 1;
  for (int attempt = 1;; ++attempt) {
    if (ctx.done()) return ctx.err();
    const auto started = Clock::now();
    auto browser = launcher(ctx, path);
    if (browser.ok()) {
      if (progress) {
        auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
        progress(attempt, format("connected-in-%dms", {took}), Error());
      }
      return browser;
    }
    Error err = browser.error();
    if (ctx.done()) return ctx.err();
    if (!is(err, errLocalStartupTimeout) || attempt >= attempts) {
      if (progress) progress(attempt, "failed", err);
      return errorf("専用ブラウザー初期化（%d/%d回目）: %w", {attempt, attempts, err});
    }
    if (progress) progress(attempt, "retry-local-startup", err);
    if (Error e = ctx.sleepFor(pause)) return e;
  }
}

Result<BrowserPtr> launchVisualBrowser(const Context& ctx, const std::string& path) {
  return retryLocalBrowserStartup(ctx, path, 2, milliseconds(1200), nullptr, launchVisualBrowserOnce);
}

Result<int> removeStaleVisualProfiles(const std::string& tempDir) {
  namespace fs = std::filesystem;
  const std::string dir = tempDir.empty() ? systemTempDir() : tempDir;
  std::error_code ec;
  fs::directory_iterator it(fsPath(dir), ec);
  if (ec) return errnoError("open", dir, ec.value());
  const auto processes = internal::listProcesses();
  const auto now = fs::file_time_type::clock::now();
  int removed = 0;
  for (const auto& entry : it) {
    const std::string name = pathText(entry.path().filename());
    if (!startsWith(name, kVisualProfilePrefix) || name.size() == kVisualProfilePrefix.size()) continue;
    std::error_code e;
    if (!entry.is_directory(e) || entry.is_symlink(e)) continue;
    auto modified = fs::last_write_time(entry.path(), e);
    if (e || now - modified < kStaleProfileMinAge) continue;
    const std::string folder = pathText(entry.path());
    if (profileInUse(folder, processes)) continue;
    removeSingletonSocketFolder(folder);
    if (fs::remove_all(folder, e) > 0 && !e) ++removed;
  }
  return removed;
}

}  // namespace tov
