#include "app/http_server.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/socket.h"

namespace tov {
namespace {

using Clock = std::chrono::steady_clock;

// Waits up to `timeoutMs` for `what` on `sock`; true when it came.
bool waitFor(socket_t sock, net::Readiness what, int timeoutMs) { return net::waitReady(sock, what, timeoutMs) > 0; }

// Milliseconds left until `t`, rounded up; 0 once it has passed.
int msUntil(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

void addressOf(socket_t sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if ((peer ? ::getpeername(sock, sa, &len) : ::getsockname(sock, sa, &len)) != 0) return;
  char host[NI_MAXHOST];
  if (::getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) ip = host;
  if (addr.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(sa)->sin_port);
  if (addr.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(sa)->sin6_port);
}

// The byte stream of one connection, kept across its keep-alive requests so
// that bytes read ahead belong to the next request. While a request header
// is being read, every wait for more bytes ends at the header deadline; the
// header is over once the library has taken its blank line.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(socket_t sock, int readTimeoutMs, int writeTimeoutMs)
      : sock_(sock), readTimeoutMs_(readTimeoutMs), writeTimeoutMs_(writeTimeoutMs) {}

  // Waits up to `timeoutMs` for the next request to begin; gives up early
  // when `stopping` turns true.
  template <class Stopping>
  bool waitForRequest(int timeoutMs, Stopping&& stopping) {
    if (pos_ < end_) return true;
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!stopping()) {
      int left = msUntil(until);
      if (waitFor(sock_, net::kReadable, std::min(left, 100))) return true;
      if (left <= 100) return false;
    }
    return false;
  }
  // The next request starts: its header must be complete by `deadline`.
  void beginRequest(Clock::time_point deadline) {
    headerDeadline_ = deadline;
    inHeader_ = true;
    headerTimedOut_ = false;
    tail_ = 0;
  }
  bool headerTimedOut() const { return headerTimedOut_; }

  bool is_readable() const override { return pos_ < end_ || waitReadable(); }
  bool is_writable() const override { return waitFor(sock_, net::kWritable, writeTimeoutMs_); }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (pos_ == end_) {
      if (!waitReadable()) return -1;
      if (size >= buf_.size()) {  // large reads (bodies) go straight to the caller
        ssize_t n = receive(ptr, size);
        if (n > 0) noteHeaderBytes(ptr, static_cast<size_t>(n));
        return n;
      }
      ssize_t n = receive(buf_.data(), buf_.size());
      if (n <= 0) return n;
      pos_ = 0;
      end_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, end_ - pos_);
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    noteHeaderBytes(ptr, n);
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return net::sendSome(sock_, ptr, size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(sock_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  // Waits for bytes within the read timeout, and while a header is read no
  // later than its deadline.
  bool waitReadable() const {
    int wait = readTimeoutMs_;
    if (inHeader_) wait = std::min(wait, msUntil(headerDeadline_));
    if (wait > 0 && waitFor(sock_, net::kReadable, wait)) return true;
    if (inHeader_ && Clock::now() >= headerDeadline_) headerTimedOut_ = true;
    return false;
  }

  ssize_t receive(char* dst, size_t size) {
    return net::receiveSome(sock_, dst, size);
  }

  // Follows the bytes handed out while the header is read: it ends with an
  // empty line after a line break ("\n\r\n").
  void noteHeaderBytes(const char* p, size_t n) {
    for (size_t i = 0; i < n && inHeader_; ++i) {
      tail_ = ((tail_ << 8) | static_cast<unsigned char>(p[i])) & 0xFFFFFF;
      if (tail_ == 0x0A0D0A) inHeader_ = false;
    }
  }

  socket_t sock_;
  int readTimeoutMs_;
  int writeTimeoutMs_;
  std::array<char, 4096> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  Clock::time_point headerDeadline_{};
  bool inHeader_ = false;
  mutable bool headerTimedOut_ = false;
  uint32_t tail_ = 0;
};

int toMs(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

}  // namespace

void HttpServer::widenBacklog() {
  if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  // Small answers go out at once instead of waiting for the peer's
  // acknowledgement of the previous segment.
  net::setNoDelay(sock);

  ConnectionStream strm(sock, toMs(read_timeout_sec_, read_timeout_usec_),
                        toMs(write_timeout_sec_, write_timeout_usec_));
  auto stopping = [this] { return svr_sock_ == INVALID_SOCKET; };
  bool ret = false;
  for (size_t left = keep_alive_max_count_; left > 0 && !stopping(); --left) {
    if (!strm.waitForRequest(toMs(keep_alive_timeout_sec_, 0), stopping)) break;
    strm.beginRequest(Clock::now() + std::chrono::milliseconds(headerTimeoutMs_.load()));
    bool closed = false;
    ret = process_request(strm, left == 1, closed, nullptr);
    // A header that missed its deadline ends the connection: a peer that
    // trickles bytes must not keep a handler thread for good.
    if (!ret || closed || strm.headerTimedOut()) break;
  }
  net::shutdownBoth(sock);
  net::closeSocket(sock);
  return ret;
}

}  // namespace tov
