// What the studio says about a browser that ended as soon as it was started:
// how it ended and the last error line it wrote, for the console and for the
// status of the task that needed it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/error_tail.h"

namespace tov {

// The last line the browser logged as an error ("[pid:tid:time:ERROR:file(n)]
// text": the text), else its last line; empty when it wrote nothing.
std::string lastErrorLine(const platform::ErrorTail& errors);

// "（終了コード 1）: <last error line>", or "（終了コード 1、エラー出力なし）"
// when it wrote nothing; `waitStatus` as the process's ExitFn received it.
std::string earlyExitDetail(int waitStatus, const platform::ErrorTail& errors);

// Where a task's browser that ended at once is reported besides the task's
// own status: the console in the studio; nothing until set.
using EarlyExitReporter = std::function<void(const std::string& message)>;
void setEarlyExitReporter(EarlyExitReporter reporter);
void reportEarlyExit(const std::string& message);

// Starts a browser that nothing drives (the app window) with `args` and the
// environment that keeps what it writes inside `profile`, and does not wait
// for it. When it fails within `quick` of its start, `onEarlyFailure` gets
// earlyExitDetail (on another thread); an end with status 0 is no failure
// (the browser handed its window to one already open on that profile).
// Returns the process id.
Result<int> startAppBrowser(const std::string& path, const std::vector<std::string>& args,
                            const std::string& profile, std::function<void(const std::string& detail)> onEarlyFailure,
                            std::chrono::milliseconds quick = std::chrono::seconds(15));

}  // namespace tov
