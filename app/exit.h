// Ending the studio: every task stopped and saved, the app window closed, the
// server shut down, then the process ends with status 0.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "platform/platform.h"

namespace tov {

class Router;
class Server;

// The app window shows the UI page, whose title begins with this.
inline constexpr std::string_view kOperatorUITitlePrefix = "Tolvane Archive Studio v";
// How long open requests may take to finish once the server stops listening.
inline constexpr std::chrono::milliseconds kShutdownGrace{15000};

struct ExitOptions {
  std::chrono::milliseconds shutdownGrace = kShutdownGrace;
  // Called when the open requests did not finish within the grace period,
  // before shutdownDone is signalled. Unset: ends the process at once with
  // status 0, as soon as no request holds the write lock.
  std::function<void()> endAtOnce;
};

// The done signals an exit waits for, in the order of the task table
// (absent ones left out).
struct ExitWaits {
  std::vector<DoneSignal> signals;
};

// POST /api/exit with `options` in place of the defaults (tests shorten the
// grace period); the route table uses registerExitRoutes of app/routes.h.
void registerExitRoutes(Server& server, Router& router, ExitOptions options);

// Under the write lock of `mu`: sets `closing`, notes the done signals and
// cancels every task in the task table's order, adding the task's exit note
// ("安全終了：…停止を要求") to each cancelled run's history. Returns nothing and changes nothing when `closing` was already
// set (a second exit, or an update hand-over).
std::optional<ExitWaits> beginExit(Server& server);

// The rest of the exit, run in the background with no lock held: waits for
// each noted task without a time limit, closes the app window, shuts the
// server down and signals `shutdownDone`.
void finishExit(Server& server, const ExitWaits& waits, const ExitOptions& options);

// Asks the app window of browser process `pid` to close: its visible
// top-level windows titled like the UI page. The browser's other windows are
// never touched.
platform::WindowCloseResult closeOperatorUIWindows(int pid);

// Closes the app window that start-up opened, if any (`closeUIForTest`
// replaces the window search), and logs when that failed or found nothing.
// Takes the read lock of `mu` briefly.
void closeAppWindow(Server& server);

// Stops listening, lets open requests finish within `options.shutdownGrace`,
// then signals `shutdownDone`; past the grace period calls `endAtOnce`.
void shutdownServer(Server& server, const ExitOptions& options);

}  // namespace tov
