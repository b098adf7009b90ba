// An in-process stand-in for a browser's DevTools WebSocket endpoint, for
// the frame-level cases a real browser never produces: it accepts one
// connection on 127.0.0.1, answers the opening handshake (or not, as told)
// and then runs the test's script against the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace tov::testsupport {

// One frame as the client sent it (payload already unmasked).
struct ClientFrame {
  int opcode = 0;
  bool fin = false;
  bool masked = false;
  int lengthBytes = 0;  // extra length bytes used: 0, 2 or 8
  std::string payload;
};

// The server side of the accepted connection.
// THREAD-SAFETY: used only by the script's thread.
class FakeCDPConn {
 public:
  explicit FakeCDPConn(int fd) : fd_(fd) {}
  // Reads the next client frame; false when the client closed the connection.
  bool readFrame(ClientFrame* out);
  // Reads the next text frame and returns the value of its "id" key (-1 when none).
  int readCommandId(std::string* command = nullptr);
  // Sends one frame with the given header bits; `mask` sets the mask bit
  // (which a client must refuse).
  void sendFrame(int opcode, std::string_view payload, bool fin = true, bool mask = false);
  // Sends a frame header only, announcing `length` payload bytes.
  void sendHeader(int opcode, uint64_t length, bool fin = true);
  void sendRaw(std::string_view bytes);
  // The header bytes of a server frame (with a zero masking key when `mask`).
  static std::string frameHeader(int opcode, uint64_t length, bool fin, bool mask);
  // Closes the connection.
  void close();
  int fd() const { return fd_; }

 private:
  bool readExact(size_t n, std::string* out);
  int fd_;
};

class FakeCDPServer {
 public:
  using Script = std::function<void(FakeCDPConn&)>;
  // How to answer the opening handshake: given the client's request and its
  // correct accept value, returns the bytes to send (nullptr: a correct 101).
  using Handshake = std::function<std::string(const std::string& request, const std::string& accept)>;

  explicit FakeCDPServer(Script script, Handshake handshake = nullptr);
  // Waits for the script to finish.
  ~FakeCDPServer();

  int port() const { return port_; }
  // ws://127.0.0.1:<port>/devtools/page/FAKE
  std::string address() const;
  // The client's opening request as received (after the script started).
  const std::string& request() const { return request_; }

  // A correct handshake answer for `accept`.
  static std::string switchingProtocols(const std::string& accept);

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

}  // namespace tov::testsupport
