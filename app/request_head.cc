/*
 * Turns the raw bytes of a request head into a RequestHead or a refusal. headSize finds where the
 * head ends and checkPartialHead bounds its size before that; readRequestHead then takes the
 * complete head line by line and finishes with settleFraming, which needs the full header list.
 * The checks hand back a HeadRefusal whose status 0 means carry on, so the first problem found
 * ends the reading. refusalAnswer turns a refusal into the bytes to send.
 */
#include "app/request_head.h"

#include <algorithm>
#include <string>

#include "core/json_writer.h"

namespace tov {
namespace {

const char* const kBadRequest = "リクエストの形式が不正です";
const char* const kBadLength = "Content-Lengthが不正です";
const char* const kControlByte = "ヘッダーに使えない文字が含まれています";
const char* const kTwoHosts = "Hostヘッダーが複数あります";
const char* const kUnknownCoding = "対応していないTransfer-Encodingです";
const char* const kLongTarget = "リクエストURIが長すぎます";
const char* const kLongHead = "リクエストヘッダーが大きすぎます";

// The methods the request parser behind these checks knows; any other is
// refused here rather than by it.
constexpr std::string_view kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                         "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds A-Z onto a-z without letting neighbours in: '@' becomes '`', just below
  // 'a', and '[' becomes '{', just above 'z'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// Control bytes other than a tab, and DEL.
bool hasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    // Where plain char is signed, a UTF-8 byte such as 0xE3 is negative and would pass for a
    // control byte without this cast.
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The fold also maps bytes that are not letters: a carriage return (0x0d) becomes '-'
           // (0x2d). Requiring a token character in `a` stops such a match, so the received text
           // goes first and the literal second.
           return (x | 0x20) == (y | 0x20) && isTokenChar(static_cast<unsigned char>(x));
         });
}

// A body length: decimal digits only, below 2^63.
bool parseLength(std::string_view s, uint64_t& out) {
  // Nineteen digits reach at most 9999999999999999999, which still fits in 64 unsigned bits, so
  // the loop cannot wrap and the INT64_MAX test below sees the true value. `out` is written only
  // on success.
  if (s.empty() || s.size() > 19) return false;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > static_cast<uint64_t>(INT64_MAX)) return false;
  out = n;
  return true;
}

HeadRefusal refuse(int status, const char* message) { return HeadRefusal{status, message}; }

HeadRefusal readRequestLine(std::string_view line, RequestHead& out) {
  size_t first = line.find(' ');
  size_t last = line.rfind(' ');
  // One space or none leaves fewer than three parts. Any further space ends up inside the target,
  // as in "GET /a b HTTP/1.1" with target "/a b", and is refused below.
  if (first == std::string_view::npos || first == last) return refuse(400, kBadRequest);
  out.method = std::string(line.substr(0, first));
  out.target = std::string(line.substr(first + 1, last - first - 1));
  out.version = std::string(line.substr(last + 1));
  if (!isToken(out.method) || out.target.empty() || out.target.find(' ') != std::string::npos ||
      hasControlByte(out.target) || out.target.find('\t') != std::string::npos) {
    return refuse(400, kBadRequest);
  }
  // The comparison is case-sensitive, so "get" is a valid token but still refused.
  if (std::find(std::begin(kMethods), std::end(kMethods), out.method) == std::end(kMethods)) {
    return refuse(400, kBadRequest);
  }
  if (out.version != "HTTP/1.1" && out.version != "HTTP/1.0") return refuse(400, kBadRequest);
  return {};
}

// Settles how the body is framed, as the loopback clients' own servers do:
// a lone "chunked" coding wins over any Content-Length; other codings are not
// implemented; Content-Length values must agree and be plain digits.
HeadRefusal settleFraming(RequestHead& out) {
  auto& h = out.headers;
  auto named = [](std::string_view name) {
    return [name](const auto& field) { return equalsIgnoringCase(field.first, name); };
  };
  // This must come before the codings are collected, so that an HTTP/1.0 request is framed by its
  // Content-Length alone.
  if (out.version == "HTTP/1.0") {
    h.erase(std::remove_if(h.begin(), h.end(), named("Transfer-Encoding")), h.end());
  }
  // These views point into the strings held by `h`. Erasing from `h` moves or destroys those
  // strings, so each list must be used for the last time before the erase that follows it.
  std::vector<std::string_view> codings, lengths;
  for (const auto& [name, value] : h) {
    if (equalsIgnoringCase(name, "Transfer-Encoding")) codings.push_back(value);
    if (equalsIgnoringCase(name, "Content-Length")) lengths.push_back(value);
  }
  if (!codings.empty()) {
    // Two Transfer-Encoding lines are refused even if both say "chunked", and so is a list such as
    // "gzip, chunked".
    if (codings.size() != 1 || !equalsIgnoringCase(codings[0], "chunked")) return refuse(501, kUnknownCoding);
    h.erase(std::remove_if(h.begin(), h.end(), named("Content-Length")), h.end());
    out.framing = BodyFraming::kChunked;
    return {};
  }
  if (lengths.empty()) return {};
  for (auto value : lengths) {
    // Values are compared as text, so "5" and "05" disagree although both mean five.
    if (value != lengths[0]) return refuse(400, kBadLength);
  }
  if (!parseLength(lengths[0], out.length)) return refuse(400, kBadLength);
  if (lengths.size() > 1) {
    // Repeats of one value count once.
    bool seen = false;
    h.erase(std::remove_if(h.begin(), h.end(),
                           [&](const auto& field) {
                             if (!equalsIgnoringCase(field.first, "Content-Length")) return false;
                             // Gives false for the first Content-Length, which stays, and true for
                             // later ones, which go. `seen` is captured by reference, so copies of
                             // the predicate made by remove_if share it.
                             return std::exchange(seen, true);
                           }),
            h.end());
  }
  out.framing = BodyFraming::kLength;
  return {};
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    default: return "Bad Request";
  }
}

}  // namespace

// For "GET / HTTP/1.1\r\n\r\n" the first line feed is at 15 and the blank line's at 17, so the
// result is 18, the index of the first byte after the head.
size_t headSize(std::string_view bytes) {
  // The blank line follows a line feed; a bare one is refused when the head
  // is read, but still ends it here so the refusal comes at once.
  for (size_t at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
    if (at + 1 < bytes.size() && bytes[at + 1] == '\n') return at + 2;
    if (at + 2 < bytes.size() && bytes[at + 1] == '\r' && bytes[at + 2] == '\n') return at + 3;
  }
  return 0;
}

HeadRefusal checkPartialHead(std::string_view bytes) {
  size_t lineEnd = bytes.find('\n');
  // Without a line feed yet, everything received counts as request line, so an endless first line
  // gets 414 before the larger limit on the whole head applies.
  size_t requestLine = lineEnd == std::string_view::npos ? bytes.size() : lineEnd + 1;
  if (requestLine > kMaxRequestLine) return refuse(414, kLongTarget);
  if (bytes.size() > kMaxHead) return refuse(431, kLongHead);
  return {};
}

HeadRefusal readRequestHead(std::string_view head, RequestHead& out) {
  // Clears what an earlier request left in `out`. After a refusal it may be partly filled.
  out = RequestHead{};
  if (HeadRefusal r = checkPartialHead(head)) return r;
  bool requestLine = true;
  bool host = false;
  while (!head.empty()) {
    size_t lf = head.find('\n');
    // With no line feed left, npos + 1 wraps to 0 and the line is empty; the size test below then
    // refuses it, so the loop cannot spin without progress.
    std::string_view line = head.substr(0, lf + 1);
    head.remove_prefix(line.size());
    if (line.size() < 2 || line[line.size() - 2] != '\r') return refuse(400, kBadRequest);  // a bare line feed
    if (!requestLine && line.size() > kMaxHeaderLine) return refuse(431, kLongHead);
    line.remove_suffix(2);
    if (requestLine) {
      if (HeadRefusal r = readRequestLine(line, out)) return r;
      requestLine = false;
      continue;
    }
    if (line.empty()) break;  // the blank line: the end of the head
    // The first colon splits the line, so "Host: a:80" has the value "a:80".
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
      // No name, a name with spaces or a folded continuation line.
      return refuse(400, kBadRequest);
    }
    std::string_view value = trimSpaces(line.substr(colon + 1));
    if (hasControlByte(value)) return refuse(400, kControlByte);
    std::string_view name = line.substr(0, colon);
    if (equalsIgnoringCase(name, "Host")) {
      if (host) return refuse(400, kTwoHosts);
      host = true;
    }
    out.headers.emplace_back(std::string(name), std::string(value));
  }
  return settleFraming(out);
}

std::string refusalAnswer(const HeadRefusal& refusal) {
  JsonWriter w;
  w.beginObject().field("error", refusal.message).endObject();
  // The line feed is added before the size is taken, because Content-Length must count it.
  std::string body = w.take() + "\n";
  return "HTTP/1.1 " + std::to_string(refusal.status) + " " + reasonPhrase(refusal.status) +
         "\r\nContent-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n"
         "Connection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace tov
