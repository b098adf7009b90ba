// The guard in front of every API route, and the http-error record it keeps.
#include <openssl/crypto.h>

#include <mutex>

#include "app/http_json.h"
#include "app/server.h"

namespace tov {
namespace {

// What the guard remembers of one guarded response for the diagnostic log:
// the status it ended with (200 unless the handler set one) and the first
// kErrorBodyLimit bytes of its body when that status is 400 or more.
class DiagStatusWriter {
 public:
  static constexpr size_t kErrorBodyLimit = 1024;

  explicit DiagStatusWriter(httplib::Response& res) : res_(res) { res_.status = 200; }

  int status() const { return res_.status; }
  std::string_view errorBody() const {
    if (res_.status < 400) return {};
    return std::string_view(res_.body).substr(0, kErrorBodyLimit);
  }

 private:
  httplib::Response& res_;
};

// Keys in ascending order, as every map written by the studio.
std::string httpErrorDetails(std::string_view method, std::string_view reason,
                             std::string_view route, int status) {
  JsonWriter w;
  w.beginObject()
      .field("method", method)
      .field("reason", reason)
      .field("route", route)
      .field("status", status)
      .endObject();
  return w.take();
}

// Exact equality whose time does not depend on where the texts differ.
bool sameSecret(const std::string& got, const std::string& want) {
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace

bool Server::hostAllowed(const httplib::Request& req) const {
  const std::string port = address.substr(address.find(':') + 1);
  const std::string host = req.get_header_value("Host");
  return host == "127.0.0.1:" + port || host == "localhost:" + port;
}

void Server::protect(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader* body, const ApiHandler& handler) {
  if (!hostAllowed(req)) return errResponse(res, 403, "Hostを拒否しました");
  const std::string host = req.get_header_value("Host");
  if (!sameSecret(req.get_header_value("X-Tov-Token"), token)) {
    return errResponse(res, 403, "不正な操作トークンです");
  }
  if (req.method == "POST" || req.method == "PUT") {
    // A page of another site may post here through the operator's browser;
    // the browser names that page's origin ("null" for opaque ones).
    const std::string origin = req.get_header_value("Origin");
    if (!origin.empty() && origin != "http://" + host) {
      return errResponse(res, 403, "他のWebサイトからの操作は拒否されました");
    }
  }
  if (req.method != "GET" && req.method != "HEAD") {
    bool locked;
    {
      std::shared_lock lock(mu);
      locked = updating;
    }
    if (locked && req.path != "/api/update/apply") {
      return errResponse(res, 409, "署名付き更新の準備中は変更操作を受け付けません");
    }
  }

  DiagStatusWriter w(res);
  runCatching([&] { handler(req, res, body); }, res);
  if (w.status() >= 400 && req.path != "/api/record") {
    diagDetail("http-error", "warning",
               httpErrorDetails(req.method, w.errorBody(), req.path, w.status()));
  }
}

}  // namespace tov
