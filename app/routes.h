// The route table of the loopback server, assembled from one registrar per
// route family. Each family lives in app/routes_<family>.cc and adds its
// guarded handlers with Router::get and Router::post.
#pragma once

#include "app/router.h"

namespace tov {

class Server;

// Every route of the studio: the UI files and each API family.
Router buildRoutes(Server& server);

// GET / (the page with the operation token; also the 404 catch-all),
// GET /ui/app.js and GET /ui/app.css. Unguarded.
void registerUIRoutes(Server& server, Router& router);

// One registrar per route family, each defined in app/routes_<family>.cc.
// A family is one URL prefix (/api/library/*) or, for the older one-word
// routes, one subject (the archive, the sources).

// The archive: /api/stats, /api/characters, /api/events, /api/record,
// /api/diagnostics, /api/import.
void registerArchiveRoutes(Server& server, Router& router);
// Backups: /api/export, /api/original, /api/backup/local-save, /api/merge.
void registerBackupRoutes(Server& server, Router& router);
// The snapshots in the data folder: /api/snapshots, /api/snapshots/switch.
void registerSnapshotRoutes(Server& server, Router& router);
// The verified backups: /api/backups, /api/backups/fixity, /api/backups/restore.
void registerBackupListRoutes(Server& server, Router& router);
// The collection run: /api/collection-categories, /api/start, /api/stop.
void registerCollectionRoutes(Server& server, Router& router);
// The single-page branch audit: /api/branch-audit/candidates, /start, /stop.
void registerBranchAuditRoutes(Server& server, Router& router);
// The source registry and the source scan: /api/source-pages,
// /api/source-status, /api/register-character, /api/register-source,
// /api/recheck-materials, /api/seed-materials, /api/scan-source,
// /api/stop-source.
void registerSourceRoutes(Server& server, Router& router);
// The recheck run: /api/recheck/counts, /start, /stop.
void registerRecheckRoutes(Server& server, Router& router);
// The workflow: /api/workflow, /api/workflow/start, /resume, /stop.
void registerWorkflowRoutes(Server& server, Router& router);
// The library reports: /api/library/index, /quality, /evidence-lines.
void registerLibraryRoutes(Server& server, Router& router);
// The review reports: /api/review/plan, /differences, /compare-candidates,
// /compare.
void registerReviewRoutes(Server& server, Router& router);
// The self-update: /api/update/status, /config, /check, /apply.
void registerUpdateRoutes(Server& server, Router& router);
// POST /api/exit.
void registerExitRoutes(Server& server, Router& router);

}  // namespace tov
