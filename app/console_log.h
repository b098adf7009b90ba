// Start-up and exit messages on standard error.
#pragma once

#include <string>
#include <string_view>

#include "core/clock.h"

namespace tov {

// "2024/05/01 19:00:00 " for `t` in local time.
std::string logPrefix(TimePoint t);

// Writes logPrefix(now) + message + "\n" to standard error in one write, so
// lines of concurrent callers never interleave. THREAD-SAFETY: any thread.
void logLine(std::string_view message);

}  // namespace tov
