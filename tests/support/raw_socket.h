// Plain loopback TCP for tests that must send or answer what an HTTP library
// would normalise or refuse: a blocking client connection and a listener on
// 127.0.0.1. The same on every system; raw_socket_{posix,windows}.cc hold
// the system calls.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "core/socket.h"

namespace tov::testsupport {

class RawSocket {
 public:
  // Connects to 127.0.0.1:`port`; connected() tells whether it worked.
  explicit RawSocket(int port);
  // Takes over a socket a RawListener accepted.
  static RawSocket adopt(net::Socket accepted) { return RawSocket(accepted, true); }
  RawSocket(RawSocket&& o) noexcept
      : s_(o.s_), open_(std::exchange(o.open_, false)), connected_(std::exchange(o.connected_, false)) {}
  RawSocket& operator=(RawSocket&&) = delete;
  ~RawSocket() {
    if (open_) net::closeSocket(s_);
  }

  bool connected() const { return connected_; }
  net::Socket handle() const { return s_; }
  // Sends every byte; false when the peer is gone.
  bool sendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      std::ptrdiff_t n = net::sendSome(s_, bytes.data(), bytes.size());
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return connected_;
  }
  // Up to `n` bytes; 0 when the peer closed, -1 on an error or a timeout.
  std::ptrdiff_t receive(char* p, std::size_t n) { return net::receiveSome(s_, p, n); }
  // Sends and receives give up after `ms` milliseconds.
  void setTimeouts(int ms);
  // This end's local port.
  int localPort() const;

 private:
  RawSocket(net::Socket accepted, bool) : s_(accepted), open_(true), connected_(true) {}
  net::Socket s_{};
  bool open_ = false;
  bool connected_ = false;
};

class RawListener {
 public:
  // Listens on 127.0.0.1 on a port the system chooses.
  RawListener();
  ~RawListener() { net::closeSocket(s_); }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;
  int port() const { return port_; }
  // The next connection, or nothing when none arrives within `timeoutMs`.
  std::optional<RawSocket> accept(int timeoutMs);

 private:
  net::Socket s_{};
  int port_ = 0;
};

}  // namespace tov::testsupport
