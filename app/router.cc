/*
 * Keeps the handlers in a map from path to method and answers requests from it. get, post and page
 * fill the map through add; dispatch then looks a request up, runs a page directly or hands an API
 * handler to the guard, and answers 405 when nothing matches.
 */
#include "app/router.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/http_json.h"

namespace tov {
namespace {

void methodNotAllowed(httplib::Response& res, const std::string& allow) {
  res.status = 405;
  res.set_header("Allow", allow);
  res.set_content("Method Not Allowed\n", "text/plain; charset=utf-8");
}

}  // namespace

void runCatching(const std::function<void()>& handler, httplib::Response& res) {
  try {
    handler();
  } catch (const std::exception& e) {
    // The exception's own text goes to the client as part of the message.
    errResponse(res, 500, format("内部エラーが発生しました: %s", {e.what()}));
  } catch (...) {
    errResponse(res, 500, "内部エラーが発生しました");
  }
}

void Router::get(std::string path, ApiHandler handler) {
  add("GET", std::move(path), Route{Kind::kApi, nullptr, std::move(handler)});
}

void Router::post(std::string path, ApiHandler handler) {
  add("POST", std::move(path), Route{Kind::kApi, nullptr, std::move(handler)});
}

void Router::page(std::string path, PageHandler handler) {
  add("GET", std::move(path), Route{Kind::kPage, std::move(handler), nullptr});
}

void Router::add(std::string_view method, std::string path, Route route) {
  auto& methods = routes_[path];
  // emplace leaves an existing entry alone and reports false. `path` was copied as the key, so it
  // is still intact for the message below.
  if (!methods.emplace(std::string(method), std::move(route)).second) {
    // Two handlers for one route is a wiring mistake; fail at start-up.
    std::fprintf(stderr, "route registered twice: %s %s\n", std::string(method).c_str(),
                 path.c_str());
    std::abort();
  }
}

// The pointer refers to the entry inside routes_ and stays valid as long as that entry is not
// removed.
const Router::Route* Router::find(std::string_view method, std::string_view path) const {
  auto p = routes_.find(path);
  if (p == routes_.end()) return nullptr;
  auto m = p->second.find(method);
  return m == p->second.end() ? nullptr : &m->second;
}

std::string Router::allowed(std::string_view path) const {
  auto p = routes_.find(path);
  if (p == routes_.end()) return "GET, HEAD";
  std::string out;
  for (const auto& [method, route] : p->second) {  // ascending: the map's order
    if (!out.empty()) out += ", ";
    out += method;
    // A path with GET and POST gives "GET, HEAD, POST".
    if (method == "GET") out += ", HEAD";
  }
  return out;
}

void Router::dispatch(ApiGuard& guard, const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader* body) const {
  // HEAD has no entries of its own and borrows the GET route. Both arms are views, so no temporary
  // string is left dangling.
  std::string_view method = req.method == "HEAD" ? std::string_view("GET") : req.method;
  const Route* route = find(method, req.path);
  // Only GET and HEAD fall back to "/"; a POST to an unknown path goes on to the 405.
  if (!route && method == "GET") route = find("GET", "/");

  if (!route) return methodNotAllowed(res, allowed(req.path));
  switch (route->kind) {
    case Kind::kPage:
      runCatching([&] { route->page(req, res); }, res);
      break;
    case Kind::kApi:
      // The handler is passed on, not called, so the guard decides whether it runs.
      guard.protect(req, res, body, route->api);
      break;
  }
}

}  // namespace tov
