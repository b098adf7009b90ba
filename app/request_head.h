// The front door's reading of a request head (request line and header
// lines), strict where a lenient reading would let two parties disagree on
// where a request ends: one body length or a lone "chunked", one Host, no
// control bytes, CRLF line ends, token names. Header values are kept as sent,
// never percent-decoded, so the guard compares the bytes the client wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tov {

// Longest request line and longest header line, line break included; the
// library that parses the head after these checks refuses longer lines.
inline constexpr size_t kMaxRequestLine = 8192;
inline constexpr size_t kMaxHeaderLine = 8192;
// Longest head as a whole.
inline constexpr size_t kMaxHead = 64 * 1024;

enum class BodyFraming { kNone, kLength, kChunked };

struct RequestHead {
  std::string method, target, version;
  // Names and values as sent (values without surrounding spaces and tabs),
  // in order. Without Content-Length when the body is chunked, and without
  // Transfer-Encoding on HTTP/1.0, which has no transfer codings.
  std::vector<std::pair<std::string, std::string>> headers;
  BodyFraming framing = BodyFraming::kNone;
  uint64_t length = 0;  // the body's length when framing is kLength
};

// Why a head is refused: the status and the message of its JSON error.
struct HeadRefusal {
  int status = 0;  // 0: not refused
  std::string message;
  explicit operator bool() const { return status != 0; }
};

// The size of the head at the start of `bytes` (through its blank line), or
// 0 while its blank line has not arrived.
size_t headSize(std::string_view bytes);

// A refusal for bytes whose head is still incomplete but already too long.
HeadRefusal checkPartialHead(std::string_view bytes);

// Reads the complete head `head` into `out`, or says why it is refused.
HeadRefusal readRequestHead(std::string_view head, RequestHead& out);

// The bytes of a whole answer that refuses a request and closes its
// connection: the status line, the JSON error and "Connection: close".
std::string refusalAnswer(const HeadRefusal& refusal);

}  // namespace tov
