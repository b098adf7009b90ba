// A local HTTPS site that stands in for the source host in tests: started on
// 127.0.0.1 with an ephemeral port and a certificate made at start, serving
// whatever pages a test puts on it. The browser reaches it through the
// wrapper script of browser_env.h, which maps the source host to its port.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tov::testsupport {

// One request as a page handler sees it.
struct FixtureRequest {
  std::string path;   // without query
  std::string query;  // without "?"
  int visit = 0;      // 1 for the first request of this path, 2 for the next, ...
};

// One answer of the fixture site.
struct FixtureResponse {
  int status = 200;
  std::string body;
  std::string contentType = "text/html; charset=utf-8";
  std::string location;  // sets a Location header when not empty
};

using PageHandler = std::function<FixtureResponse(const FixtureRequest&)>;

// THREAD-SAFETY: pages may be set, changed and counted from any thread while
// the site serves.
class FixtureSite {
 public:
  // Starts serving at once; aborts the test program when it cannot.
  FixtureSite();
  ~FixtureSite();
  FixtureSite(const FixtureSite&) = delete;
  FixtureSite& operator=(const FixtureSite&) = delete;

  int port() const { return port_; }
  // The site's certificate (PEM), for clients that are told to trust it.
  std::string certificatePem() const;

  // "https://" + source host + path: the address the product asks for.
  static std::string url(std::string_view path);

  // Serves `html` with status 200 at `path` (replacing what was there).
  void setPage(const std::string& path, std::string html);
  // Serves whatever `handler` answers at `path`; it may change per visit.
  void setHandler(const std::string& path, PageHandler handler);
  // Answers `path` with a redirect (status 302) to `location`.
  void setRedirect(const std::string& path, std::string location);
  void remove(const std::string& path);
  // Forgets every page and every visit count.
  void clear();
  // How often `path` was requested.
  int visits(const std::string& path) const;

  // Stops serving and closes the port: later connections are refused.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tov::testsupport
