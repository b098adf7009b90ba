/*
 * Plays the server end of a single WebSocket connection, down to the individual header bytes. The
 * constructor binds and listens on the caller's thread, so the port is known as soon as it
 * returns. A background thread then accepts one client, reads its request head, sends the
 * handshake answer, runs the script and closes the connection. Frames are read and built by hand,
 * and what a script sends is not checked, so it can announce a payload that never follows. The
 * destructor waits for that thread before it closes the listening socket.
 */
#include "tests/support/fake_cdp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tov::testsupport {
namespace {

// WebSocket's proof that the server understood the request: SHA-1 over the client's key plus the
// protocol's fixed GUID, then base64. The 20-byte digest becomes 28 characters, which fits `out`
// together with the terminating NUL that EVP_EncodeBlock adds.
std::string acceptFor(const std::string& key) {
  std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, sizeof digest);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// Matches the name byte for byte, followed by a colon and one space; the 2 added below skips
// those. Gives an empty string when the header is absent.
std::string headerValue(const std::string& request, const std::string& name) {
  auto at = request.find(name + ": ");
  if (at == std::string::npos) return {};
  auto start = at + name.size() + 2;
  return request.substr(start, request.find("\r\n", start) - start);
}

}  // namespace

// recv may deliver less than asked, so this loops until `n` bytes are there. It never asks for
// more than is still missing, because extra bytes would belong to the next read. On false, `out`
// may hold a partial result.
bool FakeCDPConn::readExact(size_t n, std::string* out) {
  out->clear();
  while (out->size() < n) {
    char buf[65536];
    ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out->size()), 0);
    if (got <= 0) return false;
    out->append(buf, static_cast<size_t>(got));
  }
  return true;
}

// Reads in wire order: two fixed bytes, the extended length, the masking key, the payload. A 7-bit
// length of 126 or 127 means that the real length follows in 2 or 8 bytes, high byte first. For
// example 126, 0x01, 0x2C gives (1 << 8) | 0x2C = 300.
bool FakeCDPConn::readFrame(ClientFrame* out) {
  std::string h;
  if (!readExact(2, &h)) return false;
  auto b0 = static_cast<unsigned char>(h[0]), b1 = static_cast<unsigned char>(h[1]);
  out->fin = b0 & 0x80;
  out->opcode = b0 & 0x0F;
  out->masked = b1 & 0x80;
  uint64_t len = b1 & 0x7F;
  out->lengthBytes = len == 126 ? 2 : len == 127 ? 8 : 0;
  if (len >= 126) {
    std::string ext;
    if (!readExact(len == 126 ? 2 : 8, &ext)) return false;
    len = 0;
    // Without the cast, a byte of 0x80 or more could sign-extend and set all the higher bits of
    // the length.
    for (char c : ext) len = (len << 8) | static_cast<unsigned char>(c);
  }
  std::string key;
  if (out->masked && !readExact(4, &key)) return false;
  if (!readExact(static_cast<size_t>(len), &out->payload)) return false;
  if (out->masked) {
    for (size_t i = 0; i < out->payload.size(); ++i) out->payload[i] ^= key[i % 4];
  }
  return true;
}

// Skips frames other than text (opcode 1). The id is found by a plain search for the first "id":
// in the payload, not by parsing JSON, so {"id":7} gives 7. A closed connection also gives -1.
int FakeCDPConn::readCommandId(std::string* command) {
  ClientFrame f;
  while (readFrame(&f)) {
    if (f.opcode != 1) continue;
    if (command) *command = f.payload;
    auto at = f.payload.find("\"id\":");
    return at == std::string::npos ? -1 : std::atoi(f.payload.c_str() + at + 5);
  }
  return -1;
}

void FakeCDPConn::sendHeader(int opcode, uint64_t length, bool fin) { sendRaw(frameHeader(opcode, length, fin, false)); }

// Picks the shortest length form that fits: 125 sits in the second byte itself, 300 becomes 126,
// 0x01, 0x2C, and 70000 becomes 127 and eight bytes, high byte first.
std::string FakeCDPConn::frameHeader(int opcode, uint64_t length, bool fin, bool mask) {
  std::string h;
  h.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const char maskBit = mask ? static_cast<char>(0x80) : 0;
  if (length < 126) {
    h.push_back(static_cast<char>(length) | maskBit);
  } else if (length <= 65535) {
    h.push_back(static_cast<char>(126 | maskBit));
    h.push_back(static_cast<char>(length >> 8));
    h.push_back(static_cast<char>(length & 0xFF));
  } else {
    h.push_back(static_cast<char>(127 | maskBit));
    for (int s = 56; s >= 0; s -= 8) h.push_back(static_cast<char>((length >> s) & 0xFF));
  }
  if (mask) h.append(4, '\0');  // a zero key leaves the payload as it is
  return h;
}

void FakeCDPConn::sendFrame(int opcode, std::string_view payload, bool fin, bool mask) {
  sendRaw(frameHeader(opcode, payload.size(), fin, mask) + std::string(payload));
}

// send may take only part of the bytes, so the rest is tried again. MSG_NOSIGNAL turns a write to
// a closed connection into an error instead of a SIGPIPE that would end the test program. The
// script is not told of a failure.
void FakeCDPConn::sendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Resetting fd_ makes a second call harmless: the server thread closes again after a script that
// already did.
void FakeCDPConn::close() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  }
}

std::string FakeCDPServer::switchingProtocols(const std::string& accept) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
}

// The port in `addr` stays 0, so the system picks a free one and getsockname reads it back.
FakeCDPServer::FakeCDPServer(Script script, Handshake handshake) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 4) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("fake DevTools server");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this, script = std::move(script), handshake = std::move(handshake)] {
    // A client that never connects (refused before dialing) ends the wait.
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    FakeCDPConn conn(fd);
    // The head is read one byte at a time so that nothing after its blank line is consumed; those
    // bytes are left for readFrame.
    std::string request;
    char c;
    while (request.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) request.push_back(c);
    request_ = request;
    const std::string accept = acceptFor(headerValue(request, "Sec-WebSocket-Key"));
    conn.sendRaw(handshake ? handshake(request, accept) : switchingProtocols(accept));
    if (script) script(conn);
    conn.close();
  });
}

// Join comes first because the thread still uses the listening socket and this object's members. A
// script that never returns blocks here.
FakeCDPServer::~FakeCDPServer() {
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::string FakeCDPServer::address() const {
  return "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/page/FAKE";
}

}  // namespace tov::testsupport
