/*
 * Offers blocking reads and writes with a deadline and cancellation over a socket that may report
 * "would block", and parses HTTP response heads on top of them. Both directions go through wait()
 * before touching the socket. fill() loads buf_, whose unread part lies between pos_ and len_, and
 * the read methods use that part up before filling again. Bytes that arrive together with an HTTP
 * head therefore stay available to the next read.
 */
#include "browser/tcp_conn.h"

#include <algorithm>
#include <cstring>

#include "core/text.h"

namespace tov::internal {
namespace {

const ErrorKind kEndOfStream{"EOF"};

// Waits are cut into slices so a canceled context is noticed promptly.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

Error timeoutError() { return Error::msg("i/o timeout"); }

}  // namespace

Error endOfStream() {
  static const Error e = Error::of(kEndOfStream, "EOF");
  return e;
}
bool isEndOfStream(const Error& e) { return is(e, kEndOfStream); }

Result<std::unique_ptr<TcpConn>> TcpConn::connect(const Context& ctx, const std::string& host, int port,
                                                  std::chrono::milliseconds timeout) {
  const std::string target = host + ":" + std::to_string(port);
  if (port < 1 || port > 65535) return Error::msg("dial tcp " + target + ": invalid address");
  TOV_ASSIGN_OR_RETURN(net::Socket fd, net::openStream());
  // Takes ownership of the socket at once, so that every early return below closes it.
  std::unique_ptr<TcpConn> conn(new TcpConn(fd));
  net::setNoDelay(fd);
  bool badAddress = false;
  if (!net::startConnect(fd, host.c_str(), port, &badAddress)) {
    if (badAddress) return Error::msg("dial tcp " + target + ": invalid address");
    return net::socketError("dial tcp", target, net::lastError());
  }
  conn->setDeadline(Clock::now() + timeout);
  // Only the address of the caller's context is stored, so it is cleared again before the
  // connection is handed out; the deadline likewise covers the connect alone.
  conn->setContext(&ctx);
  Error e = conn->wait(net::kWritable);
  conn->setContext(nullptr);
  conn->setDeadline(std::nullopt);
  if (e) return Error::wrap("dial tcp " + target + ": " + e.message(), e);
  // A socket also becomes writable when connecting has failed, so the outcome has to be asked for
  // separately.
  if (int soerr = net::connectResult(fd)) return net::socketError("dial tcp", target, soerr);
  return conn;
}

TcpConn::~TcpConn() { net::closeSocket(fd_); }

void TcpConn::shutdown() {
  // Only the first call reaches the socket. The descriptor stays open until the destructor runs.
  if (!shut_.exchange(true)) net::shutdownBoth(fd_);
}

Error TcpConn::wait(net::Readiness events) {
  for (;;) {
    // The order of the checks decides which error is reported when several apply: shutdown, then
    // the context, then the deadline.
    if (shut_) return Error::msg("use of closed network connection");
    if (ctx_ && ctx_->done()) return ctx_->err();
    auto slice = kWaitSlice;
    if (deadline_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
      if (left.count() <= 0) return timeoutError();
      // The cast above drops fractions, so one millisecond is added to keep the wait from ending
      // just short of the deadline: 20.6 ms left becomes 20 and then a slice of 21.
      slice = std::min(slice, left + std::chrono::milliseconds(1));
    }
    int n = net::waitReady(fd_, events, static_cast<int>(slice.count()));
    if (n < 0) return net::socketError("poll", "", net::lastError());
    if (n > 0) return Error();
  }
}

Error TcpConn::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    TOV_RETURN_IF_ERROR(wait(net::kWritable));
    std::ptrdiff_t n = net::sendSome(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      int code = net::lastError();
      // Readiness is only a hint; the send may still find no room, and then it waits again.
      if (net::isWouldBlock(code)) continue;
      return net::socketError("write tcp", "", code);
    }
    if (n == 0) return Error::msg("short write");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// Overwrites buf_ from the start, so it may be called only when pos_ equals len_; otherwise unread
// bytes would be lost.
Error TcpConn::fill() {
  for (;;) {
    TOV_RETURN_IF_ERROR(wait(net::kReadable));
    std::ptrdiff_t n = net::receiveSome(fd_, buf_, sizeof buf_);
    if (n < 0) {
      int code = net::lastError();
      if (net::isWouldBlock(code)) continue;
      // A reset by the peer is treated like an orderly close.
      if (net::isConnectionReset(code)) return endOfStream();
      return net::socketError("read tcp", "", code);
    }
    if (n == 0) return endOfStream();
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return Error();
  }
}

Error TcpConn::readExact(size_t n, std::string* out) {
  size_t got = 0;
  while (got < n) {
    if (pos_ == len_) {
      Error e = fill();
      // A stream that ends before the first byte gives plain end of stream. If it ends after 2 of
      // 4 bytes, the error is "unexpected EOF", and those 2 bytes remain in *out.
      if (e && isEndOfStream(e) && got > 0) return Error::wrap("unexpected EOF", e);
      TOV_RETURN_IF_ERROR(e);
    }
    size_t take = std::min(n - got, len_ - pos_);
    out->append(buf_ + pos_, take);
    pos_ += take;
    got += take;
  }
  return Error();
}

Result<std::string> TcpConn::readLine(size_t limit) {
  std::string line;
  for (;;) {
    if (pos_ == len_) TOV_RETURN_IF_ERROR(fill());
    const char* start = buf_ + pos_;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
    size_t take = nl ? static_cast<size_t>(nl - start) + 1 : len_ - pos_;
    line.append(start, take);
    pos_ += take;
    if (nl) break;
    if (line.size() > limit) return Error::msg("HTTP header too long");
  }
  // The line ends in a newline here. "a\r\n" becomes "a", and a bare "\r\n" becomes the empty line
  // that ends a head.
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Result<std::string> TcpConn::readAll(size_t limit) {
  std::string out;
  for (;;) {
    if (pos_ == len_) {
      Error e = fill();
      if (e && isEndOfStream(e)) return out;
      TOV_RETURN_IF_ERROR(e);
    }
    // Reaching the limit is no error: the result is cut there, and the remaining bytes stay in the
    // buffer.
    size_t take = std::min(len_ - pos_, limit - out.size());
    out.append(buf_ + pos_, take);
    pos_ += take;
    if (out.size() >= limit) return out;
  }
}

std::string HttpHead::header(std::string_view name) const {
  // The first match wins. A missing header and one with an empty value both give an empty string.
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return v;
    }
  }
  return {};
}

Result<HttpHead> readHttpHead(TcpConn& conn) {
  constexpr size_t kHeadLimit = 65536;
  size_t total = 0;
  HttpHead head;
  TOV_ASSIGN_OR_RETURN(std::string status, conn.readLine(kHeadLimit));
  total += status.size();
  // "HTTP/1.1 101 Switching Protocols"
  auto sp = status.find(' ');
  // In "HTTP/1.1 101 Switching Protocols" sp is 8, the digits are at 9 to 11 and a space follows
  // at 12. The length is checked before any indexing, and the digit check means that stoi below
  // cannot throw.
  if (!startsWith(status, "HTTP/1.") || sp == std::string::npos || status.size() < sp + 4 ||
      (status.size() > sp + 4 && status[sp + 4] != ' ') ||
      !std::all_of(status.begin() + sp + 1, status.begin() + sp + 4, [](char c) { return c >= '0' && c <= '9'; })) {
    return Error::msg("malformed HTTP response " + quote(status));
  }
  head.status = std::stoi(status.substr(sp + 1, 3));
  for (;;) {
    TOV_ASSIGN_OR_RETURN(std::string line, conn.readLine(kHeadLimit));
    total += line.size();
    // readLine bounds a single line; this bounds the sum of all of them.
    if (total > kHeadLimit) return Error::msg("HTTP header too long");
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string::npos) return Error::msg("malformed MIME header line: " + line);
    // Splits at the first colon only, so a value may itself contain colons.
    head.headers.emplace_back(line.substr(0, colon), std::string(trimSpace(std::string_view(line).substr(colon + 1))));
  }
  return head;
}

}  // namespace tov::internal
