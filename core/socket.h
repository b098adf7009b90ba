// The few socket calls the studio makes itself, the same on every system:
// waiting for readiness, sending without a broken-pipe signal, receiving,
// and closing. Sockets are the library's socket_t (a descriptor, on Windows
// a SOCKET). Windows sockets are started once by the first call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace tov::net {

#ifdef _WIN32
using Socket = std::uintptr_t;
#else
using Socket = int;
#endif

enum Readiness : short { kReadable = 1, kWritable = 2 };

// Waits up to `timeoutMs` for `what` on `s`: 1 when ready (or the peer
// hung up), 0 on timeout, -1 on error. Interrupted waits go on.
int waitReady(Socket s, Readiness what, int timeoutMs);

// One send or receive; the byte count, 0 when the peer closed (receive), or
// -1 with lastError() set. An interrupted call is repeated.
std::ptrdiff_t sendSome(Socket s, const char* p, std::size_t n);
std::ptrdiff_t receiveSome(Socket s, char* p, std::size_t n);

// Several sockets at once. `want` and `got` hold Readiness bits; a hang-up
// or an error shows as kReadable (the read then tells which).
struct PollItem {
  Socket s;
  short want;
  short got;
};
// Waits up to `timeoutMs` for any of `items`: the number ready, 0 on
// timeout, -1 on error. Interrupted waits go on.
int waitAny(PollItem* items, std::size_t n, int timeoutMs);

// A non-blocking loopback datagram socket connected to itself: a byte sent on
// it wakes a waitAny that includes it.
Result<Socket> openWakeSocket();

// Small answers go out at once (no waiting for the previous acknowledgement).
void setNoDelay(Socket s);
// Sends and receives return at once from now on instead of waiting.
void setNonBlocking(Socket s);
// Ends both directions, waking any thread blocked on the socket.
void shutdownBoth(Socket s);
// Ends the sending direction only: the peer reads what was sent, then the end.
void shutdownSend(Socket s);
void closeSocket(Socket s);

// A socket that nothing started in this program can inherit.
void keepFromChildren(Socket s);
// A listening socket that may bind while old connections of a previous run
// linger, but never shares its port with a second listener.
void prepareListener(Socket s);

// The last socket error, and what it means.
int lastError();
void clearLastError();
bool isWouldBlock(int code);
bool isConnectionReset(int code);
// "op target: reason", like errnoError.
Error socketError(std::string_view op, std::string_view target, int code);

// A non-blocking IPv4 stream socket, or an error.
Result<Socket> openStream();
// Starts connecting to 127.0.0.1-style `host`:`port`; true when connected
// at once or in progress, false with lastError() set otherwise.
bool startConnect(Socket s, const char* host, int port, bool* badAddress);
// The pending error of a finished connect (0 when it succeeded).
int connectResult(Socket s);

// One address a host name resolved to, IPv4 or IPv6 (the system's socket
// address, copied).
struct Address {
  int length = 0;
  alignas(8) unsigned char bytes[128] = {};
};
// The addresses of `host` (a name or an address, without brackets) for a
// stream connection to `port`. Blocks for as long as the system's lookup
// takes; an unknown name is an error.
Result<std::vector<Address>> lookUpHost(const std::string& host, int port);
// Whether `host` is an IPv4 or IPv6 address rather than a name.
bool isAddressLiteral(const std::string& host);
// A non-blocking stream socket that has started connecting to `to`
// (connected at once or in progress), or the error of the attempt.
Result<Socket> startConnectTo(const Address& to);

}  // namespace tov::net
