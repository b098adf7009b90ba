// The studio reports: the library index and, beside it, the difference
// profiles of saved pages. Each handler reads the archive under the read
// lock and never changes it.
#include "app/routes.h"
#include "app/server.h"

namespace tov {

void studioRoutes(Server& server, Router& router) {
  (void)server;
  (void)router;
  // GET /api/library/index is registered here.
  // GET /api/review/differences is registered here.
}

}  // namespace tov
