// Socket calls on Linux and other POSIX systems.
#include "core/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <netdb.h>
#include <unistd.h>


#include <algorithm>
#include <cstring>
#include <vector>

namespace tov::net {

int waitReady(Socket s, Readiness what, int timeoutMs) {
  // Only one event is asked for, but poll also reports hang-ups and errors unasked, so they too
  // give 1 and the caller's next call on the socket shows the cause.
  pollfd p{s, static_cast<short>(what == kReadable ? POLLIN : POLLOUT), 0};
  for (;;) {
    // A negative timeout would make poll wait without end; raised to 0 it becomes an immediate
    // check.
    int rc = ::poll(&p, 1, std::max(timeoutMs, 0));
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0 ? 1 : rc;
  }
}

int waitAny(PollItem* items, std::size_t n, int timeoutMs) {
  std::vector<pollfd> fds(n);
  for (std::size_t i = 0; i < n; ++i) {
    short events = 0;
    if (items[i].want & kReadable) events |= POLLIN;
    if (items[i].want & kWritable) events |= POLLOUT;
    fds[i] = pollfd{items[i].s, events, 0};
  }
  int rc;
  do {
    rc = ::poll(fds.data(), static_cast<nfds_t>(n), std::max(timeoutMs, 0));
  } while (rc < 0 && errno == EINTR);
  for (std::size_t i = 0; i < n; ++i) {
    short got = 0;
    // The last three bits can appear even when only kWritable was wanted, so a caller may get
    // kReadable without having asked for it and should then read.
    if (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) got |= kReadable;
    if (fds[i].revents & POLLOUT) got |= kWritable;
    // After a timeout or a failed poll each item is cleared, so no answer from an earlier wait
    // stays behind.
    items[i].got = rc > 0 ? got : 0;
  }
  return rc;
}

Result<Socket> openWakeSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoError("socket", "", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The bind asks for port 0, so the system picks a free one; getsockname reads back which, and
  // connecting to that address makes the socket its own peer. The calls work only in this order.
  // Once connected, the socket takes datagrams from no other sender.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    // The close below may change errno, so the code is kept first.
    int err = errno;
    ::close(fd);
    return errnoError("wake socket", "127.0.0.1", err);
  }
  return fd;
}

std::ptrdiff_t sendSome(Socket s, const char* p, std::size_t n) {
  for (;;) {
    // Without MSG_NOSIGNAL, sending to a peer that has gone would raise SIGPIPE, which ends the
    // process by default; with it the call returns -1 and errno is EPIPE.
    ssize_t r = ::send(s, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

std::ptrdiff_t receiveSome(Socket s, char* p, std::size_t n) {
  for (;;) {
    ssize_t r = ::recv(s, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

void setNoDelay(Socket s) {
  int on = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void setNonBlocking(Socket s) { ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK); }
void shutdownBoth(Socket s) { ::shutdown(s, SHUT_RDWR); }
void shutdownSend(Socket s) { ::shutdown(s, SHUT_WR); }
void closeSocket(Socket s) { ::close(s); }
void keepFromChildren(Socket s) { ::fcntl(s, F_SETFD, FD_CLOEXEC); }

// Here the address reuse option only lets a bind pass lingering connections.
void prepareListener(Socket s) {
  int yes = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

int lastError() { return errno; }
void clearLastError() { errno = 0; }
bool isWouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }
bool isConnectionReset(int code) { return code == ECONNRESET; }
Error socketError(std::string_view op, std::string_view target, int code) { return errnoError(op, target, code); }

Result<Socket> openStream() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoError("socket", "", errno);
  return fd;
}

bool startConnect(Socket s, const char* host, int port, bool* badAddress) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  *badAddress = ::inet_pton(AF_INET, host, &addr.sin_addr) != 1;
  // inet_pton returns 0 for malformed text without setting errno, so `badAddress`, not
  // lastError(), explains this false.
  if (*badAddress) return false;
  // On a non-blocking socket EINPROGRESS is the normal start: wait for kWritable, then ask
  // connectResult how it ended.
  return ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EINPROGRESS;
}

// Reading SO_ERROR also clears it, so a second call no longer returns the same failure; keep the
// first answer.
int connectResult(Socket s) {
  int soerr = 0;
  socklen_t len = sizeof soerr;
  ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len);
  return soerr;
}


Result<std::vector<Address>> lookUpHost(const std::string& host, int port) {
  addrinfo hints{};
  // The family stays unspecified (0), so IPv4 and IPv6 results both come back; naming the socket
  // type avoids a repeat of each address for other types.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) return Error::msg("lookup " + host + ": " + ::gai_strerror(rc));
  std::vector<Address> out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    Address addr;
    // The list is freed below, so the address bytes are copied out; the cap keeps the copy within
    // the 128-byte buffer.
    addr.length = static_cast<int>(std::min<size_t>(a->ai_addrlen, sizeof addr.bytes));
    std::memcpy(addr.bytes, a->ai_addr, static_cast<size_t>(addr.length));
    out.push_back(addr);
  }
  ::freeaddrinfo(list);
  return out;
}

bool isAddressLiteral(const std::string& host) {
  unsigned char ip[16];
  return ::inet_pton(AF_INET, host.c_str(), ip) == 1 || ::inet_pton(AF_INET6, host.c_str(), ip) == 1;
}

Result<Socket> startConnectTo(const Address& to) {
  const auto* sa = reinterpret_cast<const sockaddr*>(to.bytes);
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoError("socket", "", errno);
  if (::connect(fd, sa, static_cast<socklen_t>(to.length)) == 0 || errno == EINPROGRESS) return fd;
  Error err = errnoError("connect", "", errno);
  ::close(fd);
  return err;
}

}  // namespace tov::net
