// A loopback TCP connection with a deadline and a 4,096-byte read buffer,
// shared by the DevTools socket and the /json/list request. Internal to the
// browser module.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "core/socket.h"

namespace tov::internal {

// THREAD-SAFETY: one reader/writer at a time; shutdown() may be called from
// any thread and wakes a blocked wait.
class TcpConn {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kBufferSize = 4096;

  // Connects over IPv4 to `host` (a dotted address) and `port` within `timeout`;
  // `ctx` ending aborts the wait with its error.
  static Result<std::unique_ptr<TcpConn>> connect(const Context& ctx, const std::string& host, int port,
                                                  std::chrono::milliseconds timeout);
  ~TcpConn();

  // Reads and writes fail with "i/o timeout" once `deadline` has passed.
  void setDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  // While set, reads and writes also end when this context ends (its error).
  void setContext(const Context* ctx) { ctx_ = ctx; }

  // Writes all of `bytes`, continuing partial writes.
  Error writeAll(std::string_view bytes);
  // Reads exactly `n` bytes into `out` (appended); a peer that closes first
  // gives the end-of-stream error "EOF" ("unexpected EOF" mid-way).
  Error readExact(size_t n, std::string* out);
  // Reads one line ending in "\n" (without the CR LF), at most `limit` bytes.
  Result<std::string> readLine(size_t limit);
  // Reads until the peer closes, at most `limit` bytes (more are not read).
  Result<std::string> readAll(size_t limit);

  // Ends the connection for both directions; later operations fail.
  void shutdown();

 private:
  explicit TcpConn(net::Socket fd) : fd_(fd) {}
  // Waits until the socket is ready for `events`; errors on deadline or context end.
  Error wait(net::Readiness events);
  // Fills the buffer with at least one byte; "EOF" when the peer closed.
  Error fill();

  net::Socket fd_;
  std::atomic<bool> shut_{false};
  std::optional<Clock::time_point> deadline_;
  const Context* ctx_ = nullptr;
  char buf_[kBufferSize];
  size_t pos_ = 0, len_ = 0;
};

// The status line and header block of one HTTP/1.x response.
struct HttpHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // The value of the first header named `name` (any letter case); empty if none.
  std::string header(std::string_view name) const;
};
// Reads a response head (at most 64 KiB) from `conn`.
Result<HttpHead> readHttpHead(TcpConn& conn);

// The end-of-stream error.
Error endOfStream();
bool isEndOfStream(const Error& e);

}  // namespace tov::internal
