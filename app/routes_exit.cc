// POST /api/exit: ends the studio once every task has stopped and saved.
#include <thread>

#include "app/exit.h"
#include "app/http_json.h"
#include "app/routes.h"
#include "app/server.h"

namespace tov {

void registerExitRoutes(Server& server, Router& router) { registerExitRoutes(server, router, ExitOptions()); }

void registerExitRoutes(Server& server, Router& router, ExitOptions options) {
  router.post("/api/exit", [&server, options](const httplib::Request&, httplib::Response& res,
                                              const httplib::ContentReader*) {
    std::optional<ExitWaits> waits = beginExit(server);
    if (!waits) return answerTrue(res, "stopping");
    JsonWriter w;
    w.beginObject().field("message", "作業停止と保存完了を待って終了します").field("stopping", true).endObject();
    jsonResponse(res, 200, std::move(w));
    // The server lives until the process ends; the exit sequence is what
    // ends it.
    std::thread([&server, waits = std::move(*waits), options] { finishExit(server, waits, options); }).detach();
  });
}

}  // namespace tov
