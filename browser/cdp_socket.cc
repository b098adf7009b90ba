/*
 * A small WebSocket client for DevTools commands. dialCDP parses the address, connects, performs
 * the opening handshake and returns a socket. After that, call() sends one JSON command through
 * writeFrame and reads messages with readFrame until the answer with its id arrives. Deadlines and
 * the cancelling context are set on the shared TCP connection for one operation and cleared
 * afterwards, so a new operation must set its own.
 */
#include "browser/cdp_socket.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "browser/tcp_conn.h"
#include "browser/browser_timings.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/text.h"

namespace tov {

struct cdpSocket::Conn {
  std::unique_ptr<internal::TcpConn> tcp;
};

namespace {

// Fixed by the WebSocket standard: the server appends it to the client's key before hashing.
constexpr std::string_view kWebSocketGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

Error randomBytes(unsigned char* out, int n) {
  if (RAND_bytes(out, n) != 1) return Error::msg("crypto/rand: 乱数を取得できません");
  return Error();
}

std::string base64(std::string_view bytes) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock writes.
  // The 16-byte key needs 24 + 1; the resize below drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The accept value a server must answer to `key`.
std::string acceptFor(std::string_view key) {
  std::string text = std::string(key) + std::string(kWebSocketGUID);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The parts of a ws:// address that the dial needs.
struct WsAddress {
  std::string scheme;
  std::string hostPort;  // host and port exactly as written
  std::string hostname;  // without port and brackets
  int port = 80;
  std::string requestURI;  // path and query, at least "/"
};

Result<WsAddress> parseWsAddress(std::string_view address) {
  WsAddress a;
  auto sep = address.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return Error::msg("parse " + quote(address) + ": missing protocol scheme");
  }
  a.scheme = toLower(address.substr(0, sep));
  std::string_view rest = address.substr(sep + 3);
  auto pathAt = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, pathAt);
  std::string_view tail = pathAt == std::string_view::npos ? std::string_view() : rest.substr(pathAt);
  tail = tail.substr(0, tail.find('#'));
  // An address with no path still needs one in the request line: "?x=1" becomes "/?x=1", and an
  // empty tail becomes "/".
  a.requestURI = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  a.hostPort = std::string(authority);
  std::string_view host = authority, port;
  // A bracketed IPv6 host holds colons itself, so the port is looked for only after "]":
  // "[::1]:9222" gives "::1" and 9222.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return Error::msg("parse " + quote(address) + ": missing ']' in host");
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && port.front() != ':') return Error::msg("parse " + quote(address) + ": invalid port");
    if (!port.empty()) port.remove_prefix(1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  a.hostname = std::string(host);
  if (!port.empty()) {
    // At most five digits and nothing else, so std::stoi can neither throw nor overflow. An empty
    // port, as in "host:", keeps the default 80.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return Error::msg("parse " + quote(address) + ": invalid port " + quote(std::string(":") + std::string(port)) +
                        " after host");
    }
    a.port = std::stoi(std::string(port));
  }
  return a;
}

// One answer to a command; `result` points into the parsed message.
struct Answer {
  // A message without an id, such as a DevTools event, keeps -1, and call() drops it for not
  // matching its own id.
  int64_t id = -1;
  bool hasResult = false;
  std::string result;
  bool hasError = false;
  std::string errorMessage;
};

Error decodeAnswer(std::string_view message, Answer* out) {
  json::od::parser parser;
  return json::parseText(parser, message, [&](json::od::value& root) {
    return json::forEachField(root, [&](std::string_view key, json::od::value& v) -> Error {
      if (key == "id") return json::decode(v, &out->id);
      if (key == "result") {
        std::string_view raw;
        TOV_RETURN_IF_ERROR(json::raw(v, &raw));
        out->hasResult = true;
        // Copied out, since the parser that the view may depend on ends with this function.
        out->result = std::string(raw);
        return Error();
      }
      if (key == "error") {
        bool isNull = false;
        // "error": null counts as no error.
        if (!v.is_null().get(isNull) && isNull) return Error();
        out->hasError = true;
        return json::forEachField(v, [&](std::string_view k, json::od::value& m) -> Error {
          if (k == "message") return json::decode(m, &out->errorMessage);
          return json::validate(m);
        });
      }
      return json::validate(v);
    });
  });
}

}  // namespace

cdpSocket::cdpSocket(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}
cdpSocket::~cdpSocket() = default;

void cdpSocket::setDeadline(std::optional<Clock::time_point> deadline) { conn_->tcp->setDeadline(deadline); }

// Leaves `conn_` in place, so a call still in progress keeps a valid connection object.
void cdpSocket::closeConn() { conn_->tcp->shutdown(); }

Result<std::unique_ptr<cdpSocket>> dialCDP(const Context& ctx, std::string_view address) {
  TOV_ASSIGN_OR_RETURN(WsAddress a, parseWsAddress(address));
  if (a.scheme != "ws" || a.hostname != "127.0.0.1") {
    return Error::msg("DevToolsは127.0.0.1だけに接続できます");
  }
  const browserTimings t = currentBrowserTimings();
  TOV_ASSIGN_OR_RETURN(auto tcp, internal::TcpConn::connect(ctx, a.hostname, a.port, t.dialConnect));

  unsigned char raw[16];
  TOV_RETURN_IF_ERROR(randomBytes(raw, sizeof raw));
  const std::string key = base64(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));

  // One deadline for sending the request and reading the reply together. Connecting has its own
  // limit before it, so with the defaults a dial may take 2 s and then 3 s.
  tcp->setDeadline(cdpSocket::Clock::now() + t.handshake);
  tcp->setContext(&ctx);
  std::string request = "GET " + a.requestURI + " HTTP/1.1\r\n" + "Host: " + a.hostPort + "\r\n" +
                        "Upgrade: websocket\r\n" + "Connection: Upgrade\r\n" + "Sec-WebSocket-Version: 13\r\n" +
                        "Sec-WebSocket-Key: " + key + "\r\n\r\n";
  TOV_RETURN_IF_ERROR(tcp->writeAll(request));
  TOV_ASSIGN_OR_RETURN(internal::HttpHead head, internal::readHttpHead(*tcp));
  if (head.status != 101) return errorf("WebSocket handshake HTTP %d", {head.status});
  // Shows that the reply was made for this very key by a server that speaks WebSocket, not by some
  // other HTTP endpoint.
  if (head.header("Sec-WebSocket-Accept") != acceptFor(key)) return Error::msg("WebSocket応答検証に失敗");
  tcp->setDeadline(std::nullopt);
  // The connection holds only a pointer to the caller's context, which may be gone by the time the
  // socket is next used.
  tcp->setContext(nullptr);
  auto conn = std::make_unique<cdpSocket::Conn>();
  conn->tcp = std::move(tcp);
  return std::unique_ptr<cdpSocket>(new cdpSocket(std::move(conn)));
}

Error cdpSocket::writeFrame(int opcode, std::string_view payload) {
  if (payload.size() > kCDPFrameLimit) return Error::msg("WebSocket送信上限を超過");
  std::string frame;
  // The largest header is 14 bytes: 2 fixed, 8 of extended length and 4 of mask.
  frame.reserve(payload.size() + 14);
  // The high bit marks the final fragment; every message is sent as a single frame.
  frame.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
  const uint64_t n = payload.size();
  // The second byte holds the mask bit and the length up to 125. 126 announces two length bytes
  // and 127 eight, high byte first: a payload of 300 gives FE 01 2C.
  if (n < 126) {
    frame.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 65535) {
    frame.push_back(static_cast<char>(0xFE));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0xFF));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  // The standard requires a client to mask each frame with fresh random bytes, which travel just
  // ahead of the payload.
  unsigned char mask[4];
  TOV_RETURN_IF_ERROR(randomBytes(mask, sizeof mask));
  frame.append(reinterpret_cast<const char*>(mask), sizeof mask);
  const size_t start = frame.size();
  frame.append(payload);
  // Masks the copy inside `frame`; the caller's payload stays as it was.
  for (size_t i = 0; i < payload.size(); ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i % 4]);
  return conn_->tcp->writeAll(frame);
}

Result<std::string> cdpSocket::readFrame(const Context& ctx) {
  internal::TcpConn& tcp = *conn_->tcp;
  const Context* previous = nullptr;
  tcp.setContext(&ctx);
  // Detaches the context on every way out, including the early error returns, because `ctx`
  // belongs to the caller.
  struct Restore {
    internal::TcpConn& tcp;
    const Context* previous;
    ~Restore() { tcp.setContext(previous); }
  } restore{tcp, previous};

  std::string message;
  for (;;) {
    std::string header;
    TOV_RETURN_IF_ERROR(tcp.readExact(2, &header));
    const auto b0 = static_cast<unsigned char>(header[0]);
    const auto b1 = static_cast<unsigned char>(header[1]);
    // A server must not mask its frames, and this reader does not unmask.
    if (b1 & 0x80) return Error::msg("CDPサーバーからのマスクされたフレーム");
    uint64_t length = b1 & 0x7F;
    if (length == 126 || length == 127) {
      std::string ext;
      TOV_RETURN_IF_ERROR(tcp.readExact(length == 126 ? 2 : 8, &ext));
      length = 0;
      for (char c : ext) length = (length << 8) | static_cast<unsigned char>(c);
    }
    // The first test also keeps the sum in the second from wrapping, since `length` may be any
    // 64-bit value. Both come before the payload is read, so an excessive length is refused
    // without fetching its data.
    if (length > kCDPFrameLimit || length + message.size() > kCDPFrameLimit) {
      return Error::msg("CDP受信上限を超過");
    }
    std::string payload;
    TOV_RETURN_IF_ERROR(tcp.readExact(static_cast<size_t>(length), &payload));
    switch (b0 & 0x0F) {
      case kOpContinuation:
      case kOpText:
        // Fragments are joined until one carries the final bit. Control frames may arrive between
        // them and leave `message` untouched.
        message += payload;
        if (b0 & 0x80) return message;
        break;
      case kOpClose:
        return internal::endOfStream();
      case kOpPing:
        // A pong must return the ping's own payload.
        TOV_RETURN_IF_ERROR(writeFrame(kOpPong, payload));
        break;
      default:  // binary, pong and reserved opcodes are dropped
        break;
    }
  }
}

// `method` is escaped, but `params` goes into the command as it stands, so it must already be
// valid JSON, "{}" when there is nothing to pass.
Result<std::string> cdpSocket::call(const Context& ctx, std::string_view method, std::string_view params) {
  const int id = ++sequence_;
  std::string command = "{\"id\":" + std::to_string(id) + ",\"method\":";
  appendJsonString(command, method);
  command += ",\"params\":";
  command += params;
  command += "}";

  auto deadline = Clock::now() + currentBrowserTimings().callLimit;
  // The earlier limit wins: with 5 s left in the context, the default 20 s shrinks to 5. It is a
  // fixed point in time, so a steady stream of events cannot prolong the wait.
  if (auto d = ctx.deadline(); d && *d < deadline) deadline = *d;
  setDeadline(deadline);
  struct Clear {
    cdpSocket* s;
    ~Clear() { s->setDeadline(std::nullopt); }
  } clear{this};

  TOV_RETURN_IF_ERROR(writeFrame(kOpText, command));
  while (!ctx.done()) {
    TOV_ASSIGN_OR_RETURN(std::string message, readFrame(ctx));
    Answer answer;
    // Skips undecodable messages, events, and late answers to an earlier command that was given up
    // on.
    if (decodeAnswer(message, &answer) || answer.id != id) continue;
    if (answer.hasError) return Error::msg(answer.errorMessage);
    // An empty object is a valid answer, since its text "{}" is not empty; only a missing result
    // ends in the error below.
    if (answer.hasResult && !answer.result.empty()) return std::move(answer.result);
    return Error::msg("空のCDP応答");
  }
  return ctx.err();
}

}  // namespace tov
