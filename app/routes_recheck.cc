// The recheck routes (/api/recheck/*): the eligibility counts, and starting and stopping the
// recheck run.
#include <shared_mutex>

#include "app/http_json.h"
#include "app/json_body.h"
#include "app/routes.h"
#include "app/server.h"
#include "archive/recheck_index.h"
#include "runs/recheck_run.h"

namespace tov {

void registerRecheckRoutes(Server& server, Router& router) {
  router.get("/api/recheck/counts",
             [&server](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
               RecheckCounts counts;
               {
                 std::shared_lock lock(server.mu);
                 // Counting needs the lock, writing the JSON does not: counts is a local value,
                 // filled before the block ends and serialized after it.
                 counts = indexedCounts(server.arc.get());
               }
               JsonWriter w;
               toJson(w, counts);
               jsonResponse(res, 200, std::move(w));
             });

  router.post("/api/recheck/start", [&server](const httplib::Request&, httplib::Response& res,
                                              const httplib::ContentReader* body) {
    std::string mode;
    // A key missing from the body leaves its start value. A request without limit thus asks for 0
    // pages, which the start call below refuses.
    int limit = 0, interval = 0;
    Error e = readJsonBody(body, [&](std::string_view key, json::od::value& v) -> Error {
      if (key == "mode") return json::decode(v, &mode);
      if (key == "limit") return json::decode(v, &limit);
      if (key == "interval") return json::decode(v, &interval);
      // An unknown key is no error in itself, but its value still goes through the validator.
      return json::validate(v);
    });
    if (e) return errResponse(res, 400, e);
    // Mode and ranges are judged by the run, not here, so limit 51 is answered with 409 like a
    // busy server, while 400 is kept for a body that could not be read. No lock is held around the
    // call.
    if (Error se = startRecheckManaged(server, mode, limit, std::chrono::seconds(interval), false)) {
      return errResponse(res, 409, se);
    }
    answerTrue(res, "started");
  });

  router.post("/api/recheck/stop",
              [&server](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
                stopRecheck(server);
                // The answer is the same when no recheck is running, and it does not say that a
                // run has already ended.
                answerTrue(res, "stopping");
              });
}

}  // namespace tov
