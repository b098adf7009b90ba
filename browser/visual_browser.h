// A real, visible browser for one background task: started with a throw-away
// profile and a loopback DevTools endpoint, driven through its page target,
// and torn down again with nothing left behind.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "browser/browser_timings.h"
#include "browser/cdp_socket.h"
#include "browser/page_capture.h"
#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "platform/error_tail.h"

namespace tov {

// A start-up that reached no working DevTools connection in time wraps this
// ("専用ブラウザーのローカル接続初期化がタイムアウト"); test with
// is(err, errLocalStartupTimeout). Only this failure is retried.
extern const ErrorKind errLocalStartupTimeout;

// Name prefix of the throw-away profile folders in the temporary folder.
inline constexpr std::string_view kVisualProfilePrefix = "tolvane-studio-visual-";

// One launched browser, owned by exactly one background task.
// THREAD-SAFETY: not safe for concurrent calls; one task uses it at a time.
// Destroying it closes it, so a browser never outlives its owner.
class visualBrowser {
 public:
  visualBrowser() = default;
  ~visualBrowser();
  visualBrowser(const visualBrowser&) = delete;
  visualBrowser& operator=(const visualBrowser&) = delete;

  // Closes the socket, kills the browser, waits (bounded) until it has exited
  // and removes the profile folder; removal errors are ignored. A profile
  // still there after the wait (a killed browser slow to end on a busy
  // machine) is removed in the background once the browser has ended. Idempotent.
  void Close();

  // --- Page capture ---

  // Opens the transcript page `url` and returns the first read whose JP lines
  // equal those of the read before it. Refuses a non-transcript URL
  // ("許可されていないURL"), the browser's error page, a page elsewhere, and
  // access-restriction screens; fails after 32 s without stable JP lines.
  Result<renderedState> capture(const Context& ctx, std::string_view url);
  // One evaluation of the rendered-page probe.
  Result<renderedState> readRendered(const Context& ctx);
  // Evaluates `expression` and returns its JSON value (raw text); an exception
  // or no value fails with "表示ページでDOM検査を実行できませんでした".
  Result<std::string> evalValue(const Context& ctx, std::string_view expression);
  // evalValue decoded into `target` with its decoder.
  template <class T>
  Error evalValue(const Context& ctx, std::string_view expression, T* target) {
    auto raw = evalValue(ctx, expression);
    if (!raw.ok()) return raw.error();
    return json::decodeRaw(*raw, target);
  }
  // Opens the material page `url` ("資料ページURLが不正です" otherwise) and
  // returns the first read whose link list matches the read before it. Has
  // no limit of its own: the context bounds it.
  Result<sourceObservation> captureSource(const Context& ctx, std::string_view url);
  // One evaluation of the link probe.
  Result<sourceObservation> readSource(const Context& ctx);

  // --- Outcome controls ---

  // The outcome numbers shown on exactly one visible control each, ascending;
  // an empty list when there are none.
  Result<std::vector<int>> outcomeControls(const Context& ctx);
  // Clicks the visible "Outcome n" control of the page at `pageURL` and
  // returns the new display once its JP text differs from `previousJP` (the
  // JP lines shown before, joined with "\n") and has settled.
  Result<renderedState> selectVisibleOutcome(const Context& ctx, std::string_view pageURL, int n,
                                             std::string_view previousJP);

  // --- State (as launched) ---

  int pid = 0;          // the started browser process; 0 when none
  std::string profile;  // full path of the profile folder; empty once removed
  int debugPort = 0;    // the DevTools port the browser reported
  std::unique_ptr<cdpSocket> ws;  // the page connection; null when closed
  browserTimings timings = currentBrowserTimings();

  // Signalled when the started process has exited and been reaped.
  DoneSignal exited;
  // How it ended (its wait status), once `exited` is signalled.
  std::shared_ptr<int> exitStatus = std::make_shared<int>(0);
  // The end of what it (and its helpers) wrote to standard error.
  std::shared_ptr<platform::ErrorTail> errors = std::make_shared<platform::ErrorTail>();

 private:
  Result<std::string> evaluate(const Context& ctx, std::string_view expression);
  Result<std::string> navigate(const Context& ctx, std::string_view url);
};

using BrowserPtr = std::unique_ptr<visualBrowser>;

// Starts one browser; called for each attempt.
using BrowserLauncher = std::function<Result<BrowserPtr>(const Context& ctx, const std::string& path)>;
// Start-up progress: attempt counted from 1, a stage text ("connected-in-%dms",
// "failed", "retry-local-startup") and the attempt's error (success when none).
using StartupProgress = std::function<void(int attempt, const std::string& stage, const Error& err)>;

// retryLocalBrowserStartup with 2 attempts, a 1.2 s pause, no progress and
// launchVisualBrowserOnce.
Result<BrowserPtr> launchVisualBrowser(const Context& ctx, const std::string& path);

// Calls `launcher` up to `attempts` times (at least once); only a failure
// wrapping errLocalStartupTimeout is retried, after `pause`. The final failure
// is "専用ブラウザー初期化（%d/%d回目）: %w"; a context that ends gives its error.
Result<BrowserPtr> retryLocalBrowserStartup(const Context& ctx, const std::string& path, int attempts,
                                            std::chrono::milliseconds pause, const StartupProgress& progress,
                                            const BrowserLauncher& launcher);

// One start-up attempt: a new "tolvane-studio-visual-*" profile, the browser
// started with its seven fixed arguments (and an environment that keeps its
// crash reports and caches inside the profile), and the page connection. A
// browser that ends before it answers fails the attempt at once with how it
// ended and its last error line ("専用ブラウザーが起動直後に終了しました…"),
// which is also reported (reportEarlyExit). Every failure leaves no process
// and no profile behind.
Result<BrowserPtr> launchVisualBrowserOnce(const Context& ctx, const std::string& path);

// The WebSocket address of the first page target that the DevTools endpoint
// on 127.0.0.1:`port` lists; "表示タブがまだありません" when none.
Result<std::string> localPageWS(const Context& ctx, int port);

namespace internal {
// Removes the profile `folder` of a closed browser for good: again and again,
// killing what still runs with it, until the browser (`exited`) and its
// `helpers` have ended and the folder stayed gone for one tick, or `limit`
// has passed; true when gone.
bool removeClosedProfile(const std::string& folder, const DoneSignal& exited, const std::vector<int>& helpers,
                         std::chrono::milliseconds tick, std::chrono::milliseconds limit);
}  // namespace internal

// Removes "tolvane-studio-visual-*" folders in the temporary folder `tempDir`
// (empty: the system's) that no running process uses as its profile, and
// returns how many were removed.
Result<int> removeStaleVisualProfiles(const std::string& tempDir = "");

}  // namespace tov
