#include "app/routes.h"

#include "app/http_json.h"
#include "app/server.h"
#include "core/urls.h"
#include "core/version.h"
#include "ui/embedded.h"

namespace tov {
namespace {

constexpr std::string_view kTokenPlaceholder = "__SESSION_TOKEN__";
constexpr std::string_view kVersionPlaceholder = "__STUDIO_VERSION__";
constexpr std::string_view kSourceOriginPlaceholder = "__SOURCE_ORIGIN__";
// No other page may frame the studio: a framing page could lure the operator
// into clicks. The page's own policy cannot say this, so it is a header.
constexpr const char* kNoFraming = "frame-ancestors 'none'";

// Replaces the first `placeholder` in `page` with `value`.
void fillIn(std::string& page, std::string_view placeholder, std::string_view value) {
  if (size_t at = page.find(placeholder); at != std::string::npos) page.replace(at, placeholder.size(), value);
}

// The Content-Type of a UI file under /ui/, by its extension.
const char* uiContentType(std::string_view name) {
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

void serveUIFile(httplib::Response& res, std::string_view name) {
  std::string_view bytes = ui::embeddedFile(name);
  res.set_header("Cache-Control", "no-store");
  res.set_header("Content-Security-Policy", kNoFraming);
  res.set_content(bytes.data(), bytes.size(), uiContentType(name));
}

}  // namespace

Router buildRoutes(Server& server) {
  Router router;
  registerUIRoutes(server, router);
  registerArchiveRoutes(server, router);
  registerBackupRoutes(server, router);
  registerSnapshotRoutes(server, router);
  registerBackupListRoutes(server, router);
  registerCollectionRoutes(server, router);
  registerBranchAuditRoutes(server, router);
  registerSourceRoutes(server, router);
  registerRecheckRoutes(server, router);
  registerWorkflowRoutes(server, router);
  registerLibraryRoutes(server, router);
  registerReviewRoutes(server, router);
  registerUpdateRoutes(server, router);
  registerExitRoutes(server, router);
  return router;
}

void registerUIRoutes(Server& server, Router& router) {
  router.page("/", [&server](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/") {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return;
    }
    // The page carries the operation token: a page of another site that
    // reached us under its own host name must not read it.
    if (!server.hostAllowed(req)) return errResponse(res, 403, "Hostを拒否しました");
    std::string page(ui::embeddedFile("index.html"));
    fillIn(page, kVersionPlaceholder, kVersion);
    fillIn(page, kTokenPlaceholder, server.token);
    fillIn(page, kSourceOriginPlaceholder, sourceOrigin());
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Security-Policy", kNoFraming);
    res.set_content(page, "text/html; charset=utf-8");
  });
  // Every other UI file (the style sheet and the script modules) under /ui/.
  for (std::string_view name : ui::embeddedNames()) {
    if (name == "index.html") continue;
    router.page("/ui/" + std::string(name),
                [name](const httplib::Request&, httplib::Response& res) { serveUIFile(res, name); });
  }
}

}  // namespace tov
