#include "app/server.h"

#include <thread>

#include "app/http_json.h"
#include "core/socket.h"
#include "platform/platform.h"

namespace tov {

Server::Server(std::string folderPath, std::string operationToken, std::string browserPath)
    : ServerState(std::move(folderPath), std::move(browserPath)),
      token(std::move(operationToken)) {}

// Tasks end first: one that replaces the archive hands it to the warmer,
// which dies with the members.
Server::~Server() { cancelAndWaitAllTasks(*this); }

Error Server::listen(int port, Router routes) {
  const std::string want = "127.0.0.1:" + std::to_string(port);
  if (port < 0 || port > 65535) return errorf("listen tcp %s: invalid port", {want});
  platform::ignoreBrokenPipes();

  routes_ = std::make_shared<const Router>(std::move(routes));
  // Requests without a body are answered before routing; requests that may
  // carry one reach the catch-alls below with a reader, so the guard can run
  // before a single body byte is read.
  httpServer.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
        req.method == "DELETE") {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    routes_->dispatch(*this, req, res, nullptr);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto withBody = [this](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
    // Without Content-Length or Transfer-Encoding a request has no body; the
    // reader would otherwise wait for the peer to close the connection.
    bool hasBody = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
    routes_->dispatch(*this, req, res, hasBody ? &reader : nullptr);
  };
  auto withoutBody = [this](const httplib::Request& req, httplib::Response& res) {
    routes_->dispatch(*this, req, res, nullptr);
  };
  httpServer.Post(".*", withBody).Put(".*", withBody).Patch(".*", withBody).Delete(".*", withBody);
  httpServer.Post(".*", withoutBody).Put(".*", withoutBody).Patch(".*", withoutBody);
  httpServer.Delete(".*", withoutBody);
  httpServer.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        errResponse(res, 500, "内部エラーが発生しました");
      });

  // Only the address reuse that lets a restart bind while old connections
  // linger: a second studio on the same fixed port must fail, not share it.
  httpServer.set_socket_options([](socket_t sock) {
    net::prepareListener(sock);
    net::keepFromChildren(sock);
  });
  httpServer.set_read_timeout(5, 0);

  net::clearLastError();
  int bound = -1;
  if (port == 0) {
    bound = httpServer.bind_to_any_port("127.0.0.1");
  } else if (httpServer.bind_to_port("127.0.0.1", port)) {
    bound = port;
  }
  if (bound < 0) {
    int err = net::lastError();
    if (err == 0) return errorf("listen tcp %s: 待ち受けできません", {want});
    return net::socketError("listen tcp", want, err);
  }
  httpServer.widenBacklog();
  address = "127.0.0.1:" + std::to_string(bound);
  return Error();
}

Error Server::serve() {
  {
    std::lock_guard<std::mutex> lock(serveMu_);
    if (stopRequested_) {
      serveReturned_.notify();
      return Error();
    }
    serveEntered_ = true;
  }
  bool ok = httpServer.listen_after_bind();
  serveReturned_.notify();
  if (!ok) return errorf("serve %s: 待ち受けが異常終了しました", {address});
  return Error();
}

void Server::stopListening() {
  {
    std::lock_guard<std::mutex> lock(serveMu_);
    stopRequested_ = true;
    if (!serveEntered_) return;  // serve() sees the request and returns at once
  }
  // serve() has been entered; the library marks itself running a moment later
  // and ignores a stop before that.
  while (!httpServer.is_running() && !serveReturned_.notified()) std::this_thread::yield();
  httpServer.stop();
}

bool Server::waitServingEnded(std::chrono::milliseconds limit) {
  {
    std::lock_guard<std::mutex> lock(serveMu_);
    if (!serveEntered_) return true;
  }
  return serveReturned_.waitFor(limit);
}

void Server::shutdown() {
  stopListening();
  shutdownDone.notify();
}

}  // namespace tov
