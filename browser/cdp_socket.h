// The DevTools connection: a minimal WebSocket client (version 13) that
// connects only to 127.0.0.1, sends masked frames, reassembles text messages,
// answers pings, and matches each command to its answer by id.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"

namespace tov {

// Largest frame sent, frame received and reassembled message received.
inline constexpr size_t kCDPFrameLimit = 20971520;

// WebSocket opcodes used here.
inline constexpr int kOpContinuation = 0;
inline constexpr int kOpText = 1;
inline constexpr int kOpBinary = 2;
inline constexpr int kOpClose = 8;
inline constexpr int kOpPing = 9;
inline constexpr int kOpPong = 10;

// The message of the end-of-stream error (a close frame or a closed connection).
inline constexpr std::string_view kEndOfStream = "EOF";

// One open connection to one page target.
// THREAD-SAFETY: one caller at a time; only closeConn() may be called from
// another thread (it wakes a blocked read, which then fails).
class cdpSocket {
 public:
  using Clock = std::chrono::steady_clock;

  ~cdpSocket();
  cdpSocket(const cdpSocket&) = delete;
  cdpSocket& operator=(const cdpSocket&) = delete;

  // Sends one command {"id","method","params"} (params: raw JSON, inserted
  // unchanged) and returns the raw JSON `result` of its answer. Bounded by 20 s
  // or the context's deadline, whichever is earlier; cancellation is noticed
  // while waiting. Events and stale answers are skipped; an answer `error`
  // fails with its message; an answer with neither fails with "空のCDP応答".
  Result<std::string> call(const Context& ctx, std::string_view method, std::string_view params);

  // Writes one final, masked frame. Fails with "WebSocket送信上限を超過" above
  // kCDPFrameLimit bytes.
  Error writeFrame(int opcode, std::string_view payload);

  // Reads frames until one whole text message has arrived and returns it.
  // Pings are answered; a close frame gives the kEndOfStream error; masked
  // frames fail with "CDPサーバーからのマスクされたフレーム"; sizes above
  // kCDPFrameLimit fail with "CDP受信上限を超過" before the payload is read.
  // Waits until the connection deadline, or until `ctx` ends (its error).
  Result<std::string> readFrame(const Context& ctx);

  // Sets (or with nullopt clears) the deadline of reads and writes.
  void setDeadline(std::optional<Clock::time_point> deadline);

  // Closes the network connection; later calls fail. Idempotent.
  void closeConn();

  // The id of the last command sent (0 right after the handshake).
  int sequence() const { return sequence_; }

 private:
  friend Result<std::unique_ptr<cdpSocket>> dialCDP(const Context& ctx, std::string_view address);
  struct Conn;
  explicit cdpSocket(std::unique_ptr<Conn> conn);

  std::unique_ptr<Conn> conn_;  // the TCP connection and its 4,096-byte buffered reader
  int sequence_ = 0;
};

// Opens the DevTools WebSocket at `address` (ws://127.0.0.1:port/devtools/...).
// Any other scheme or host fails with "DevToolsは127.0.0.1だけに接続できます"
// before connecting. 2 s to connect, 3 s for the handshake; a status other
// than 101 fails with "WebSocket handshake HTTP %d", a wrong accept value with
// "WebSocket応答検証に失敗".
Result<std::unique_ptr<cdpSocket>> dialCDP(const Context& ctx, std::string_view address);

}  // namespace tov
