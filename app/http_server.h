// The loopback HTTP server: the library's request parsing, routing and
// answer writing behind a connection front of our own.
//
// - The library's accept loop hands every connection straight to a poller
//   (app/connection_poller.h) that waits for requests without a handler
//   thread and checks each head's framing (app/request_head.h) before a
//   handler sees it.
// - A handler thread (app/handler_pool.h) runs one request and gives the
//   connection back to the poller, or closes it when the body was not read
//   to its end: a refused or unrouted request is answered and closed at once.
// - A request must arrive whole within a deadline: its head within the head
//   time, its body within the request time plus one second per MiB received.
// - A connection waits for its next request for the library's keep-alive
//   time (read when serving starts).
// - Every accepted socket sends small answers at once (TCP_NODELAY).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>

#include "app/connection_poller.h"

namespace tov {

class HandlerPool;

// THREAD-SAFETY: as httplib::Server; the set* calls may come at any time and
// apply to waits that start afterwards. The library's task queue and
// post-routing hook are this class's own: do not replace them.
class HttpServer : public httplib::Server {
 public:
  // Most requests handled at once; further heads wait for a thread.
  static constexpr size_t kMaxHandlerThreads = 256;
  // The body's minimum pace past the request time: bytes per second.
  static constexpr uint64_t kMinBodyRate = 1 << 20;

  HttpServer();
  ~HttpServer() override;

  // How long a request head may take from its first byte. 5 s unless set.
  void setHeaderTimeout(std::chrono::milliseconds timeout) { limits_.headMs = timeout.count(); }
  // How long a whole request may take from its first byte, before the
  // allowance for its body's size. 10 s unless set.
  void setRequestTimeout(std::chrono::milliseconds timeout) { requestMs_ = timeout.count(); }
  // After binding: lets the system queue as many connections as it allows
  // rather than the library's 5, so a burst of connections waits for the
  // accept loop instead of for the peer's connection retry a second later.
  void widenBacklog();

 private:
  class Front;
  friend class Front;

  // Called by the library's accept loop: parks the connection.
  bool process_and_close_socket(socket_t sock) override;
  // Runs one request on a handler thread.
  void serve(Connection conn, RequestHead head, size_t headBytes, ConnectionPoller::Clock::time_point start);
  bool stopping() const { return svr_sock_ == INVALID_SOCKET; }

  ConnectionLimits limits_;
  std::atomic<int64_t> requestMs_{10000};
  Front* front_ = nullptr;  // while serving: owned by the library's accept loop
};

}  // namespace tov
