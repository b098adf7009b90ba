// A raw client connection for the front door's tests: bytes as written, for
// what a client library would normalise or refuse. Portable through
// core/socket.h. Every wait is bounded so that a server that never answers
// fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "core/socket.h"

namespace tov::testing {

class RawClient {
 public:
  static constexpr int kBoundMs = 20000;

  explicit RawClient(int port) {
    auto s = net::openStream();
    if (!s.ok()) return;
    sock_ = *s;
    open_ = true;
    bool bad = false;
    if (net::startConnect(sock_, "127.0.0.1", port, &bad) && net::waitReady(sock_, net::kWritable, kBoundMs) > 0) {
      connected_ = net::connectResult(sock_) == 0;
    }
  }
  ~RawClient() {
    if (open_) net::closeSocket(sock_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // The client's own socket, for tests that look at its address.
  net::Socket handle() const { return sock_; }

  // False when the server closed or refused more bytes.
  bool send(const std::string& bytes) {
    if (!connected_) return false;
    for (size_t sent = 0; sent < bytes.size();) {
      if (net::waitReady(sock_, net::kWritable, kBoundMs) <= 0) return false;
      auto n = net::sendSome(sock_, bytes.data() + sent, bytes.size() - sent);
      if (n < 0 && net::isWouldBlock(net::lastError())) continue;
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // One whole answer (head and Content-Length body); what came when the
  // server closed or the bound passed first.
  std::string response() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::exchange(buf_, "");
    }
    size_t length = 0;
    std::smatch m;
    std::string head = buf_.substr(0, end + 4);
    if (std::regex_search(head, m, std::regex("\r\nContent-Length: (\\d+)\r\n"))) length = std::stoul(m[1]);
    while (buf_.size() < end + 4 + length) {
      if (!fill()) break;
    }
    std::string out = buf_.substr(0, end + 4 + length);
    buf_.erase(0, out.size());
    return out;
  }
  // Everything until the server closes; `closed` tells whether it did
  // within the bound.
  std::string rest(bool* closed = nullptr) {
    while (fill()) {
    }
    if (closed) *closed = closed_;
    return std::exchange(buf_, "");
  }

 private:
  bool fill() {
    if (!connected_ || closed_) return false;
    if (net::waitReady(sock_, net::kReadable, kBoundMs) <= 0) return false;
    char chunk[16384];
    auto n = net::receiveSome(sock_, chunk, sizeof chunk);
    if (n < 0 && net::isWouldBlock(net::lastError())) return true;
    if (n <= 0) {
      closed_ = true;  // an orderly close or a reset: either way the end
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  net::Socket sock_{};
  bool open_ = false;
  bool connected_ = false;
  bool closed_ = false;
  std::string buf_;
};

// The status codes of every answer in `raw`, in order.
inline std::vector<int> statusesIn(const std::string& raw) {
  std::vector<int> out;
  for (size_t at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1)) {
    out.push_back(std::stoi(raw.substr(at + 9, 3)));
  }
  return out;
}

}  // namespace tov::testing
