// The loopback HTTP server: the library's server with its connection loop
// replaced, so that each accepted connection sends its answers at once
// (TCP_NODELAY: the UI polls on keep-alive connections) and a request header
// has to arrive whole within a deadline, however its bytes trickle in.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>

namespace tov {

// THREAD-SAFETY: as httplib::Server; setHeaderTimeout may be called any time
// and applies to requests that start reading afterwards.
class HttpServer : public httplib::Server {
 public:
  // The whole-header deadline: how long a request header may take from the
  // moment its connection turned readable. 5 seconds unless set.
  void setHeaderTimeout(std::chrono::milliseconds timeout) { headerTimeoutMs_ = timeout.count(); }
  // After binding: lets the system queue as many connections as it allows
  // rather than the library's 5, so a burst of connections waits for a
  // handler instead of for the peer's connection retry a second later.
  void widenBacklog();

 private:
  // One connection: reads requests until the peer closes, the keep-alive
  // wait or count runs out, a header misses its deadline or the server stops.
  bool process_and_close_socket(socket_t sock) override;

  std::atomic<int64_t> headerTimeoutMs_{5000};
};

}  // namespace tov
