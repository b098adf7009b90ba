/*
 * Shows the UI either in an app window with a profile folder of its own or through the platform's
 * default browser. For the app window the folder is created first, then startAppBrowser gets the
 * arguments.
 */
#include "app/open_ui.h"

#include <vector>

#include "browser/browser_exit.h"
#include "core/files.h"
#include "platform/platform.h"

namespace tov {
namespace {

std::vector<std::string> appUIArguments(const std::string& profile, const std::string& address) {
  // With a separate user data folder, Chromium does not hand the address to an already running
  // browser and exit.
  return {"--no-first-run",        "--no-default-browser-check",
          "--new-window",          "--window-size=1400,940",
          "--user-data-dir=" + profile, "--app=" + address};
}

}  // namespace

Result<int> openAppUI(const std::string& browser, const std::string& folder,
                      const std::string& address,
                      std::function<void(const std::string& detail)> onEarlyFailure) {
  if (browser.empty()) return Error::msg("Chrome/Edgeが見つかりません");
  std::string profile = joinPath(folder, "ui-browser-profile");
  TOV_RETURN_IF_ERROR(makeDirs(profile));
  return startAppBrowser(browser, appUIArguments(profile, address), profile, std::move(onEarlyFailure));
}

void openUI(const std::string& address) { platform::openDefaultBrowser(address); }

}  // namespace tov
