// The workflow routes (/api/workflow and /api/workflow/*): its state,
// start, resume and stop.
#include <shared_mutex>

#include "app/http_json.h"
#include "app/json_body.h"
#include "app/routes.h"
#include "app/server.h"
#include "runs/workflow.h"

namespace tov {

// Connects the workflow HTTP endpoints to the run functions and the shared state. Reading copies
// the state under the server lock and renders the copy. Start and resume decode a JSON body first,
// so a body that cannot be decoded answers 400, while a request the workflow itself refuses
// answers 409.
void registerWorkflowRoutes(Server& server, Router& router) {
  router.get("/api/workflow",
             [&server](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
               WorkflowState w;
               {
                 // The lock covers only the copy, so building the JSON never holds up a task that
                 // writes the state.
                 std::shared_lock lock(server.mu);
                 w = server.workflow;
               }
               // Set on the local copy for each request; the shared state is not changed.
               w.ResumeAvailable = resumeCandidate(server);
               JsonWriter out;
               toJson(out, w);
               jsonResponse(res, 200, std::move(out));
             });

  router.post("/api/workflow/start",
              [&server](const httplib::Request&, httplib::Response& res, const httplib::ContentReader* body) {
                WorkflowOptions options;
                if (Error e = readJsonBody(body, [&](std::string_view key, json::od::value& v) {
                      return decodeWorkflowOption(key, v, &options);
                    })) {
                  return errResponse(res, 400, e);
                }
                if (Error e = startWorkflow(server, options)) return errResponse(res, 409, e);
                answerTrue(res, "started");
              });

  router.post("/api/workflow/resume",
              [&server](const httplib::Request&, httplib::Response& res, const httplib::ContentReader* body) {
                // Stays 0 when the body has no recheckLimit, so leaving the key out and sending 0
                // reach resumeWorkflow alike.
                int limit = 0;
                if (Error e = readJsonBody(body, [&](std::string_view key, json::od::value& v) -> Error {
                      // An integer too large for int is clamped rather than rejected, so
                      // 99999999999 gets the 409 range refusal, while the string "3" is a type
                      // error and gets 400.
                      if (key == "recheckLimit") return json::decodeClamped(v, &limit);
                      return json::validate(v);
                    })) {
                  return errResponse(res, 400, e);
                }
                if (Error e = resumeWorkflow(server, limit)) return errResponse(res, 409, e);
                answerTrue(res, {"started", "resumed"});
              });

  // The body is never read.
  router.post("/api/workflow/stop",
              [&server](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
                // Gives no result to check, so the answer is the same 200 whether or not a run is
                // active.
                stopWorkflow(server);
                answerTrue(res, "stopping");
              });
}

}  // namespace tov
