// The archive routes: GET /api/stats, /api/characters, /api/events,
// /api/record, /api/diagnostics and POST /api/import (streamed with
// Router::postStream). Not wired up yet; this file is replaced when they land.
#include "app/routes.h"
#include "app/server.h"

namespace tov {

void registerArchiveRoutes(Server&, Router&) {}

}  // namespace tov
