// Showing the operator UI: the app-style browser window, or a tab of the
// default browser.
#pragma once

#include <functional>
#include <string>

#include "core/result.h"

namespace tov {

// Starts `browser` as an app window on `address` with its own profile in
// <folder>/ui-browser-profile (created 0700) and does not wait for it; what
// the browser writes stays in that profile. When it fails at once,
// `onEarlyFailure` gets how it ended and its last error line. Returns the
// browser's process id. An empty `browser` fails with
// "Chrome/Edgeが見つかりません".
Result<int> openAppUI(const std::string& browser, const std::string& folder,
                      const std::string& address,
                      std::function<void(const std::string& detail)> onEarlyFailure = nullptr);

// Opens `address` in the default browser; every failure is ignored.
void openUI(const std::string& address);

}  // namespace tov
