#include "tests/support/raw_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tov::testsupport {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int portOf(int s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  return ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
}

}  // namespace

RawSocket::RawSocket(int port) : s_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), open_(s_ >= 0) {
  sockaddr_in a = loopback(port);
  connected_ = open_ && ::connect(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

void RawSocket::setTimeouts(int ms) {
  // 1500 ms becomes 1 s and 500000 µs; the microsecond part must stay below a million.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(s_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

int RawSocket::localPort() const { return portOf(s_); }

RawListener::RawListener() : s_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a = loopback(0);
  if (::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s_, 8) == 0) port_ = portOf(s_);
}

std::optional<RawSocket> RawListener::accept(int timeoutMs) {
  // Waiting first bounds the call, as accept4 alone would block until a client came.
  if (net::waitReady(s_, net::kReadable, timeoutMs) <= 0) return std::nullopt;
  int s = ::accept4(s_, nullptr, nullptr, SOCK_CLOEXEC);
  if (s < 0) return std::nullopt;
  return RawSocket::adopt(s);
}

}  // namespace tov::testsupport
