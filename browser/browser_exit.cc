/*
 * Turns the exit of a just-started browser into one line of text. startAppBrowser collects the
 * process's error output in a shared tail and, on a quick failure, passes that tail and the wait
 * status to earlyExitDetail, which takes its closing words from lastErrorLine. The reporter pair
 * below is separate: one process-wide callback behind a mutex, which startAppBrowser does not
 * call.
 */
#include "browser/browser_exit.h"

#include <mutex>

#include "core/text.h"
#include "platform/platform.h"

namespace tov {
namespace {

std::mutex reporterMu;
EarlyExitReporter& reporter() {
  static EarlyExitReporter r;
  return r;
}

// The text of a browser log line: what follows "[...:ERROR:...] ".
std::string_view loggedText(std::string_view line) {
  if (!startsWith(line, "[")) return line;
  size_t close = line.find("] ");
  return close == std::string_view::npos ? line : trimSpace(line.substr(close + 2));
}

bool isErrorLine(std::string_view line) {
  if (!startsWith(line, "[")) return false;
  // Only the part before the first "]" is searched, so a message that merely quotes ":ERROR:" does
  // not count.
  std::string_view head = line.substr(0, line.find(']'));
  return contains(head, ":ERROR:") || contains(head, ":FATAL:");
}

}  // namespace

std::string lastErrorLine(const platform::ErrorTail& errors) {
  const std::vector<std::string> lines = errors.lines();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (isErrorLine(*it)) return std::string(loggedText(*it));
  }
  return lines.empty() ? "" : std::string(trimSpace(lines.back()));
}

std::string earlyExitDetail(int waitStatus, const platform::ErrorTail& errors) {
  std::string how = platform::exitFailureText(waitStatus);
  // exitFailureText is empty for a browser that ended with status 0.
  if (how.empty()) how = "終了コード 0";
  const std::string line = lastErrorLine(errors);
  return line.empty() ? "（" + how + "、エラー出力なし）" : "（" + how + "）: " + line;
}

Result<int> startAppBrowser(const std::string& path, const std::vector<std::string>& args,
                            const std::string& profile, std::function<void(const std::string& detail)> onEarlyFailure,
                            std::chrono::milliseconds quick) {
  auto errors = std::make_shared<platform::ErrorTail>();
  const auto started = std::chrono::steady_clock::now();
  // The lambda shares ownership of the tail, which must outlive this function. With `quick` at 0
  // nothing is ever reported, since the elapsed time is at least 0.
  auto onExit = [errors, started, quick, report = std::move(onEarlyFailure)](int waitStatus) {
    if (!report || std::chrono::steady_clock::now() - started >= quick) return;
    if (platform::exitFailureText(waitStatus).empty()) return;
    errors->waitFinished(std::chrono::milliseconds(500));  // the last lines may still be in the pipe
    report(earlyExitDetail(waitStatus, *errors));
  };
  return platform::startProcess(path, args, std::move(onExit),
                                platform::StartOptions{platform::browserEnvironment(profile), errors});
}

void setEarlyExitReporter(EarlyExitReporter r) {
  std::lock_guard<std::mutex> lock(reporterMu);
  reporter() = std::move(r);
}

void reportEarlyExit(const std::string& message) {
  // Copied under the lock but called outside it, so a reporter may itself call
  // setEarlyExitReporter without deadlock.
  EarlyExitReporter r;
  {
    std::lock_guard<std::mutex> lock(reporterMu);
    r = reporter();
  }
  if (r) r(message);
}

}  // namespace tov
