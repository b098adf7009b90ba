// Socket calls on Windows (Winsock).
#include "core/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/wide_text.h"

namespace tov::net {
namespace {

// Starts Winsock 2.2 once for the process, even when several threads arrive together. The
// functions here that create a socket or look up a name call it first; those that are handed a
// socket rely on that having happened.
void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Winsock takes lengths as int, so a larger size is cut to 1 << 30 bytes (1 GiB). A send of 3 GiB
// therefore moves at most 1 GiB in one call, and the caller must go on from the returned count.
int clampedLength(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, 1 << 30)); }

}  // namespace

int waitReady(Socket s, Readiness what, int timeoutMs) {
  // Hang-ups and errors are reported without being asked for and also make the result 1, so ready
  // does not promise that data has arrived.
  WSAPOLLFD p{static_cast<SOCKET>(s), static_cast<SHORT>(what == kReadable ? POLLRDNORM : POLLWRNORM), 0};
  int rc = ::WSAPoll(&p, 1, std::max(timeoutMs, 0));
  return rc > 0 ? 1 : rc;
}

int waitAny(PollItem* items, std::size_t n, int timeoutMs) {
  std::vector<WSAPOLLFD> fds(n);
  for (std::size_t i = 0; i < n; ++i) {
    SHORT events = 0;
    if (items[i].want & kReadable) events |= POLLRDNORM;
    if (items[i].want & kWritable) events |= POLLWRNORM;
    fds[i] = WSAPOLLFD{static_cast<SOCKET>(items[i].s), events, 0};
  }
  int rc = ::WSAPoll(fds.data(), static_cast<ULONG>(n), std::max(timeoutMs, 0));
  for (std::size_t i = 0; i < n; ++i) {
    short got = 0;
    // Giving hang-up and error bits as kReadable sends the caller to a read, which then returns
    // the end of the stream or the error itself.
    if (fds[i].revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) got |= kReadable;
    if (fds[i].revents & POLLWRNORM) got |= kWritable;
    // A count of 0 or below means a timeout or a failure, and each item then reports nothing
    // ready.
    items[i].got = rc > 0 ? got : 0;
  }
  return rc;
}

Result<Socket> openWakeSocket() {
  startWinsock();
  // The handle is made non-inheritable at creation, so there is no moment in which a process
  // started by another thread could inherit it.
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return socketError("socket", "", ::WSAGetLastError());
  u_long nonBlocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  // The port is left at 0 for the bind, so the system assigns one. If that is 50000, getsockname
  // puts 50000 into `addr`, and the connect then aims the socket at its own port.
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    // The code is read before closesocket, which may replace the last error.
    int err = ::WSAGetLastError();
    ::closesocket(s);
    return socketError("wake socket", "127.0.0.1", err);
  }
  return static_cast<Socket>(s);
}

std::ptrdiff_t sendSome(Socket s, const char* p, std::size_t n) {
  return ::send(static_cast<SOCKET>(s), p, clampedLength(n), 0);
}

std::ptrdiff_t receiveSome(Socket s, char* p, std::size_t n) {
  return ::recv(static_cast<SOCKET>(s), p, clampedLength(n), 0);
}

void setNoDelay(Socket s) {
  BOOL on = TRUE;
  ::setsockopt(static_cast<SOCKET>(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

void setNonBlocking(Socket s) {
  u_long nonBlocking = 1;
  ::ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &nonBlocking);
}
void shutdownBoth(Socket s) { ::shutdown(static_cast<SOCKET>(s), SD_BOTH); }
void shutdownSend(Socket s) { ::shutdown(static_cast<SOCKET>(s), SD_SEND); }
void closeSocket(Socket s) { ::closesocket(static_cast<SOCKET>(s)); }
// The socket is treated as a kernel handle here; the mask names the inherit flag and the 0 clears
// it, leaving the other handle flags alone.
void keepFromChildren(Socket s) { ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

// Windows' address reuse would let a second listener take the port; the
// exclusive option refuses that, and a bind still passes lingering
// connections of an earlier run.
void prepareListener(Socket s) {
  BOOL yes = TRUE;
  ::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
}

int lastError() { return ::WSAGetLastError(); }
void clearLastError() { ::WSASetLastError(0); }
bool isWouldBlock(int code) { return code == WSAEWOULDBLOCK || code == WSAEINTR; }
// Windows can also report an established connection that was lost as aborted, so both codes count
// as a reset.
bool isConnectionReset(int code) { return code == WSAECONNRESET || code == WSAECONNABORTED; }
Error socketError(std::string_view op, std::string_view target, int code) {
  // The common failures read as on every other system, so messages and the
  // operator's notes match across builds (and Wine has no texts for them).
  const char* reason = nullptr;
  switch (code) {
    case WSAEADDRINUSE: reason = "address already in use"; break;
    case WSAEADDRNOTAVAIL: reason = "cannot assign requested address"; break;
    case WSAECONNREFUSED: reason = "connection refused"; break;
    case WSAECONNRESET: reason = "connection reset by peer"; break;
    case WSAETIMEDOUT: reason = "connection timed out"; break;
    // Codes outside the list keep the system's own wording.
    default: return winError(op, target, static_cast<unsigned long>(code));
  }
  std::string text(op);
  // The target is added only when there is one: "connect" with "host" gives "connect host:
  // connection refused", without it "connect: connection refused".
  if (!target.empty()) text += " " + std::string(target);
  return Error::msg(text + ": " + reason);
}

Result<Socket> openStream() {
  startWinsock();
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return socketError("socket", "", ::WSAGetLastError());
  u_long nonBlocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  return static_cast<Socket>(s);
}

bool startConnect(Socket s, const char* host, int port, bool* badAddress) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  *badAddress = ::inet_pton(AF_INET, host, &addr.sin_addr) != 1;
  // Text that is not a dotted IPv4 address ends here, before any connect; the caller must look at
  // `badAddress` first, since malformed text sets no socket error.
  if (*badAddress) return false;
  if (::connect(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  // Winsock reports a non-blocking connect under way as WSAEWOULDBLOCK, where POSIX systems use
  // EINPROGRESS. True therefore means started, and connectResult gives the outcome once the wait
  // is over.
  return ::WSAGetLastError() == WSAEWOULDBLOCK;
}

int connectResult(Socket s) {
  int soerr = 0;
  int len = sizeof soerr;
  ::getsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len);
  return soerr;
}


Result<std::vector<Address>> lookUpHost(const std::string& host, int port) {
  startWinsock();
  addrinfo hints{};
  // Only the socket type is fixed; the family stays unspecified, so the list can mix IPv4 and IPv6
  // addresses.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) return Error::msg("lookup " + host + ": " + narrow(::gai_strerrorW(rc)));
  std::vector<Address> out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    Address addr;
    // Each address is copied because freeaddrinfo releases the originals; the length is capped at
    // the 128 bytes available.
    addr.length = static_cast<int>(std::min<size_t>(a->ai_addrlen, sizeof addr.bytes));
    std::memcpy(addr.bytes, a->ai_addr, static_cast<size_t>(addr.length));
    out.push_back(addr);
  }
  ::freeaddrinfo(list);
  return out;
}

bool isAddressLiteral(const std::string& host) {
  // Sixteen bytes fit an IPv6 address, the longer of the two kinds; the parsed value is dropped,
  // as only the success of the parse matters.
  unsigned char ip[16];
  return ::inet_pton(AF_INET, host.c_str(), ip) == 1 || ::inet_pton(AF_INET6, host.c_str(), ip) == 1;
}

Result<Socket> startConnectTo(const Address& to) {
  const auto* sa = reinterpret_cast<const sockaddr*>(to.bytes);
  // An Address can be used without a lookup in this process, so Winsock is started here too.
  startWinsock();
  // The family comes from the stored address itself, so one path serves both IPv4 and IPv6.
  SOCKET s = ::WSASocketW(sa->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return socketError("socket", "", ::WSAGetLastError());
  u_long nonBlocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  if (::connect(s, sa, to.length) == 0 || ::WSAGetLastError() == WSAEWOULDBLOCK) return static_cast<Socket>(s);
  // The error is built before closesocket can replace the code.
  Error err = socketError("connect", "", ::WSAGetLastError());
  ::closesocket(s);
  return err;
}

}  // namespace tov::net
