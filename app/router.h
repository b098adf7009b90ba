// The route table: exact paths, per method, each route either an unguarded
// page (the UI files) or a guarded API handler. One Router is built at
// start-up, then installed on the HTTP server and never changed.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace tov {

// A guarded API handler. It runs only after the guard (Server::protect) has
// accepted the request, and answers with jsonResponse or errResponse (or a
// download its route calls for).
//
// `body` is non-null only on a POST whose request carries a body: nothing of
// that body has been read yet. A command route reads its JSON body with
// readJsonBody (app/json_body.h), an upload with receiveUpload
// (app/upload.h); both read past their limits and drop the bytes, so the
// answer always reaches the client. A body the handler leaves unread is never
// read: the answer says "Connection: close" and the connection ends with it.
using ApiHandler = std::function<void(const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader* body)>;

// An unguarded handler: only the UI files are served this way.
using PageHandler = std::function<void(const httplib::Request& req, httplib::Response& res)>;

// What stands in front of every API route (the server's request guard): it
// answers a refusal itself or runs `handler`.
class ApiGuard {
 public:
  virtual void protect(const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader* body, const ApiHandler& handler) = 0;

 protected:
  ~ApiGuard() = default;
};

class Router {
 public:
  // A guarded GET route; it answers HEAD too.
  void get(std::string path, ApiHandler handler);
  // A guarded POST route. Its body is handed to the handler unread, and only
  // once the guard has accepted the request.
  void post(std::string path, ApiHandler handler);
  // An unguarded GET route; it answers HEAD too. The page on "/" also answers
  // every GET and HEAD whose path no other route has (the index catch-all).
  void page(std::string path, PageHandler handler);

  // The Allow header for `path`: its registered methods in ascending order,
  // GET listed with HEAD; "GET, HEAD" for a path without routes, which only
  // the catch-all answers.
  std::string allowed(std::string_view path) const;

  // Answers one request. `body` is the unread body when the request has one.
  // A method that `path` does not have gets 405 "Method Not Allowed" with the
  // Allow header, unguarded and unlogged. An exception from a handler becomes
  // a JSON 500.
  void dispatch(ApiGuard& guard, const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* body) const;

 private:
  enum class Kind { kPage, kApi };
  struct Route {
    Kind kind;
    PageHandler page;
    ApiHandler api;
  };

  void add(std::string_view method, std::string path, Route route);
  const Route* find(std::string_view method, std::string_view path) const;

  // path → method → route.
  std::map<std::string, std::map<std::string, Route, std::less<>>, std::less<>> routes_;
};

// Runs `handler` and turns an escaping exception into a JSON 500, so no
// exception leaves a request.
void runCatching(const std::function<void()>& handler, httplib::Response& res);

}  // namespace tov
