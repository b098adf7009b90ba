// The self-update routes: the feed setting, the check, and the apply that
// hands a verified program file to the updater and ends the studio.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "app/exit.h"
#include "core/result.h"

namespace tov {

class Router;
class Server;

struct UpdateRouteOptions {
  // How long the answer of a successful apply has to reach the UI before the
  // app window is closed and the server shut down.
  std::chrono::milliseconds handoverDelay{850};
  // The shutdown after the hand-over (tests shorten the grace period).
  ExitOptions exit;
  // Replaces the path of the running program file in tests.
  std::function<Result<std::string>()> programPathForTest;
};

// GET /api/update/status, POST /api/update/config, /check and /apply with
// `options` in place of the defaults; the route table uses
// registerUpdateRoutes of app/routes.h.
void registerUpdateRoutes(Server& server, Router& router, UpdateRouteOptions options);

// Under the read lock of `mu`: no exit in progress and no task running.
bool idleForUpdate(Server& server);

}  // namespace tov
