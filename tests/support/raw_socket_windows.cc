/*
 * Opens and accepts loopback connections through Winsock. Both constructors get their socket from
 * newSocket, which takes it from the shared socket layer and makes it blocking; net::Socket values
 * are cast to SOCKET for the system calls. Failures show as connected() false, port 0 or an empty
 * optional.
 */
#include "tests/support/raw_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace tov::testsupport {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int portOf(net::Socket s) {
  sockaddr_in a{};
  int len = sizeof a;
  return ::getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
}

// A blocking stream socket (the socket layer starts Winsock on its first use).
net::Socket newSocket(bool* ok) {
  auto s = net::openStream();
  *ok = s.ok();
  // Callers must judge by *ok, since the returned 0 says nothing by itself.
  if (!s.ok()) return 0;
  // 0 turns non-blocking mode off, so connect returns only once it has succeeded or failed.
  u_long blocking = 0;
  ::ioctlsocket(static_cast<SOCKET>(*s), FIONBIO, &blocking);
  return *s;
}

}  // namespace

RawSocket::RawSocket(int port) {
  s_ = newSocket(&open_);
  sockaddr_in a = loopback(port);
  connected_ = open_ && ::connect(static_cast<SOCKET>(s_), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

void RawSocket::setTimeouts(int ms) {
  // Winsock takes these limits as a DWORD of milliseconds, not as a timeval.
  DWORD value = static_cast<DWORD>(ms);
  ::setsockopt(static_cast<SOCKET>(s_), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&value), sizeof value);
  ::setsockopt(static_cast<SOCKET>(s_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value), sizeof value);
}

int RawSocket::localPort() const { return portOf(s_); }

RawListener::RawListener() {
  bool ok = false;
  s_ = newSocket(&ok);
  sockaddr_in a = loopback(0);
  if (ok && ::bind(static_cast<SOCKET>(s_), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::listen(static_cast<SOCKET>(s_), 8) == 0) {
    port_ = portOf(s_);
  }
}

std::optional<RawSocket> RawListener::accept(int timeoutMs) {
  if (net::waitReady(s_, net::kReadable, timeoutMs) <= 0) return std::nullopt;
  SOCKET s = ::accept(static_cast<SOCKET>(s_), nullptr, nullptr);
  // SOCKET is unsigned, so a test for a negative value would miss the failure.
  if (s == INVALID_SOCKET) return std::nullopt;
  // An accepted socket inherits the listener's blocking mode; the listener is blocking.
  return RawSocket::adopt(static_cast<net::Socket>(s));
}

}  // namespace tov::testsupport
