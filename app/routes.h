// The route table of the loopback server, assembled from one registrar per
// route family. Each family lives in app/routes_<family>.cc and adds its
// guarded handlers with Router::get / post / postStream.
#pragma once

#include "app/router.h"

namespace tov {

class Server;

// Every route of the studio: the UI files and each API family.
Router buildRoutes(Server& server);

// GET / (the page with the operation token; also the 404 catch-all),
// GET /ui/app.js and GET /ui/app.css. Unguarded.
void registerUIRoutes(Server& server, Router& router);
// The archive routes: status, characters, events, record, import,
// diagnostics. Defined in app/routes_archive.cc.
void registerArchiveRoutes(Server& server, Router& router);
// The backup routes: export, original snapshot, verified local backup,
// merge. Defined in app/routes_backup.cc.
void registerBackupRoutes(Server& server, Router& router);
// POST /api/exit. Defined in app/routes_exit.cc.
void registerExitRoutes(Server& server, Router& router);
// The collection run and the single-page branch audit: categories, start,
// stop. Defined in app/routes_runs.cc.
void registerRunRoutes(Server& server, Router& router);
// The source registry: source page listing, registration, material entry
// points, source scan. Defined in app/routes_sources.cc.
void registerSourceRoutes(Server& server, Router& router);
// The recheck run: counts, start, stop. Defined in app/routes_recheck.cc.
void registerRecheckRoutes(Server& server, Router& router);
// The review plan and the saved-record comparison: plan, compare-candidates,
// compare. Defined in app/routes_review.cc.
void registerReviewRoutes(Server& server, Router& router);
// The workflow: GET /api/workflow, POST /api/workflow/start, /resume, /stop.
// Defined in app/routes_workflow.cc.
void workflowRoutes(Server& server, Router& router);
// The studio reports: GET /api/library/index and GET /api/review/differences.
// Defined in app/routes_studio.cc.
void studioRoutes(Server& server, Router& router);
// The quality reports: GET /api/library/quality and
// GET /api/library/evidence-lines. Defined in app/routes_quality.cc.
void qualityRoutes(Server& server, Router& router);
// The self-update: GET /api/update/status, POST /api/update/config,
// /check and /apply. Defined in app/routes_update.cc.
void registerUpdateRoutes(Server& server, Router& router);

}  // namespace tov
