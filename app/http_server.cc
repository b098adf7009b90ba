#include "app/http_server.h"

#include <algorithm>
#include <cstring>

#include "app/handler_pool.h"
#include "core/socket.h"

namespace tov {
namespace {

using Clock = ConnectionPoller::Clock;

// Bytes read from a connection at a time while a request is handled.
constexpr size_t kReadChunk = 64 * 1024;
// How long a handler thread stays without work before it ends.
constexpr auto kIdleThreadEnd = std::chrono::seconds(30);

bool waitFor(socket_t sock, net::Readiness what, int timeoutMs) { return net::waitReady(sock, what, timeoutMs) > 0; }

// Milliseconds left until `t`, rounded up; 0 once it has passed.
int msUntil(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

int toMs(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

bool sameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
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

// The bytes of one request on its connection. The head is already read (the
// poller checked it); the body must arrive by the request's deadline, which
// grows with every byte received, and within the read timeout per wait.
// Bytes read ahead of the request's end stay for the next request.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(socket_t sock, std::string unread, size_t headBytes, const RequestHead& head,
                   Clock::time_point deadline, int readTimeoutMs, int writeTimeoutMs)
      : sock_(sock),
        buf_(std::move(unread)),
        end_(buf_.size()),
        headBytes_(headBytes),
        framing_(head.framing),
        length_(head.length),
        deadline_(deadline),
        readTimeoutMs_(readTimeoutMs),
        writeTimeoutMs_(writeTimeoutMs) {}

  // The client waits for "100 Continue" before sending the body: sent when
  // a handler first reads it, so a refused body is never asked for.
  void continueOnFirstBodyRead() { continuePending_ = true; }

  // Called just before the answer is written: a body that was not read to
  // its end closes the connection after the answer (unless its rest is here
  // already and can be stepped over without waiting).
  void beforeAnswer(httplib::Response& res) {
    skipBufferedBody();
    if (!bodyComplete() || res.get_header_value("Connection") == "close") closeAfter_ = true;
    if (closeAfter_) {
      res.headers.erase("Connection");
      res.headers.erase("Keep-Alive");
      res.set_header("Connection", "close");
    }
  }
  bool mustClose() const { return closeAfter_ || failed_ || !bodyComplete(); }
  std::string takeUnread() { return buf_.substr(pos_, end_ - pos_); }

  bool is_readable() const override { return pos_ < end_ || waitReadable(); }
  bool is_writable() const override { return waitFor(sock_, net::kWritable, writeTimeoutMs_); }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (continuePending_ && handedOut_ >= headBytes_) {
      continuePending_ = false;
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!writeAll(kContinue, sizeof kContinue - 1)) return -1;
    }
    if (pos_ == end_) {
      if (!waitReadable()) return -1;
      if (buf_.size() < kReadChunk) buf_.resize(kReadChunk);
      auto n = net::receiveSome(sock_, buf_.data(), kReadChunk);
      if (n <= 0) {
        failed_ = true;
        return n;
      }
      pos_ = 0;
      end_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, end_ - pos_);
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    handedOut_ += n;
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
  uint64_t bodyRead() const { return handedOut_ > headBytes_ ? handedOut_ - headBytes_ : 0; }
  bool bodyComplete() const {
    switch (framing_) {
      case BodyFraming::kNone: return true;
      case BodyFraming::kLength: return bodyRead() >= length_;
      case BodyFraming::kChunked: return false;  // its end is not followed here: such a connection closes
    }
    return false;
  }
  void skipBufferedBody() {
    if (framing_ != BodyFraming::kLength || bodyRead() >= length_) return;
    uint64_t rest = length_ - bodyRead();
    if (rest > end_ - pos_) return;
    pos_ += static_cast<size_t>(rest);
    handedOut_ += rest;
  }

  // Waits for bytes within the read timeout and the request's deadline: the
  // request time plus one second per kMinBodyRate bytes of body received.
  bool waitReadable() const {
    auto deadline = deadline_ + std::chrono::milliseconds(bodyRead() * 1000 / HttpServer::kMinBodyRate);
    int wait = std::min(readTimeoutMs_, msUntil(deadline));
    if (wait > 0 && waitFor(sock_, net::kReadable, wait)) return true;
    failed_ = true;
    return false;
  }

  bool writeAll(const char* p, size_t n) {
    while (n > 0) {
      auto sent = write(p, n);
      if (sent <= 0) return false;
      p += sent;
      n -= static_cast<size_t>(sent);
    }
    return true;
  }

  socket_t sock_;
  std::string buf_;
  size_t pos_ = 0;
  size_t end_;
  uint64_t handedOut_ = 0;
  const size_t headBytes_;
  const BodyFraming framing_;
  const uint64_t length_;
  const Clock::time_point deadline_;
  const int readTimeoutMs_;
  const int writeTimeoutMs_;
  bool continuePending_ = false;
  bool closeAfter_ = false;
  mutable bool failed_ = false;
};

// The request being handled on this thread, for the post-routing hook.
thread_local ConnectionStream* tCurrent = nullptr;

// The request's headers as the client sent them: the library's own reading
// percent-decodes values and keeps what the front door dropped.
void useSentHeaders(httplib::Request& req, const RequestHead& head, ConnectionStream& strm) {
  httplib::Headers sent;
  for (const auto& [name, value] : head.headers) sent.emplace(name, value);
  for (const char* own : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
    if (req.has_header(own)) sent.emplace(own, req.get_header_value(own));
  }
  req.headers = std::move(sent);
  if (sameLetters(req.get_header_value("Expect"), "100-continue")) {
    req.headers.erase("Expect");
    if (head.version == "HTTP/1.1") strm.continueOnFirstBodyRead();
  }
}

}  // namespace

// The library's task queue, run inline by its accept loop: new connections
// go to the poller, heads that arrive whole to the handler pool.
class HttpServer::Front final : public httplib::TaskQueue {
 public:
  explicit Front(HttpServer& server)
      : pool(kMaxHandlerThreads, kIdleThreadEnd),
        poller(server.limits_, [this, &server](Connection conn, RequestHead head, size_t headBytes,
                                               Clock::time_point start) {
          pool.run([&server, conn = std::move(conn), head = std::move(head), headBytes, start]() mutable {
            server.serve(std::move(conn), std::move(head), headBytes, start);
          });
        }),
        server_(server) {}

  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {
    poller.stop();
    pool.shutdown();
    server_.front_ = nullptr;
  }

  HandlerPool pool;
  ConnectionPoller poller;

 private:
  HttpServer& server_;
};

HttpServer::HttpServer() {
  new_task_queue = [this] {
    limits_.idleMs = static_cast<int64_t>(keep_alive_timeout_sec_) * 1000;
    front_ = new Front(*this);
    return front_;
  };
  set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (tCurrent) tCurrent->beforeAnswer(res);
  });
}

HttpServer::~HttpServer() = default;

void HttpServer::widenBacklog() {
  if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  // Small answers go out at once instead of waiting for the peer's
  // acknowledgement of the previous segment.
  net::setNoDelay(sock);
  Connection conn;
  conn.sock = static_cast<net::Socket>(sock);
  front_->poller.park(std::move(conn));
  return true;
}

void HttpServer::serve(Connection conn, RequestHead head, size_t headBytes, Clock::time_point start) {
  auto sock = static_cast<socket_t>(conn.sock);
  ConnectionStream strm(sock, std::move(conn.unread), headBytes, head, start + std::chrono::milliseconds(requestMs_.load()),
                        toMs(read_timeout_sec_, read_timeout_usec_), toMs(write_timeout_sec_, write_timeout_usec_));
  bool last = conn.answered + 1 >= keep_alive_max_count_ || stopping();
  bool closed = false;
  tCurrent = &strm;
  bool ok = process_request(strm, last, closed, [&](httplib::Request& req) { useSentHeaders(req, head, strm); });
  tCurrent = nullptr;
  if (!ok || closed || last || strm.mustClose() || stopping()) return front_->poller.retire(conn.sock);
  conn.unread = strm.takeUnread();
  conn.answered++;
  front_->poller.park(std::move(conn));
}

}  // namespace tov
