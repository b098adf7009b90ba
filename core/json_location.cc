/*
 * Finds the first syntax error with one forward pass and no recursion: a state says what may come
 * next, and a stack of open brackets says which container it belongs to. The scan helpers share
 * one cursor, moving it past a good token or leaving it at the error, so the main loop can return
 * it unchanged. lineColumn then turns such an offset into a place in the text by counting again
 * from the start.
 */
#include "core/json_location.h"

#include <cstring>
#include <vector>

namespace tov::json {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Length of the valid UTF-8 sequence at `i` (a byte of 0x80 or more), or 0.
size_t utf8Length(std::string_view t, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(t[k]); };
  const auto cont = [&](size_t k) { return k < t.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  // 0xC0 and 0xC1 could only start overlong forms, so two-byte leads begin at 0xC2.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    // Below 0x90 the value would fit in three bytes; after 0xF4, 0x90 or more would pass U+10FFFF.
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Scans the string literal whose quote is at `*i`; on success `*i` is just
// past its closing quote, else it is the offset of the error.
bool scanString(std::string_view t, size_t* i) {
  const size_t open = *i;
  size_t j = open + 1;
  while (true) {
    // Running off the end blames the opening quote, while the breaks below report the bad byte or
    // the backslash of the bad escape.
    if (j >= t.size()) {
      *i = open;
      return false;
    }
    unsigned char c = static_cast<unsigned char>(t[j]);
    if (c == '"') {
      *i = j + 1;
      return true;
    }
    if (c < 0x20) break;
    if (c == '\\') {
      if (j + 1 >= t.size()) break;
      char e = t[j + 1];
      if (e == 'u') {
        if (j + 6 > t.size() || !isHex(t[j + 2]) || !isHex(t[j + 3]) || !isHex(t[j + 4]) || !isHex(t[j + 5])) break;
        j += 6;
      } else if (std::strchr("\"\\/bfnrt", e) && e != '\0') {
        j += 2;
      } else {
        break;
      }
      continue;
    }
    if (c >= 0x80) {
      size_t n = utf8Length(t, j);
      if (n == 0) break;
      j += n;
      continue;
    }
    ++j;
  }
  *i = j;
  return false;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? at `*i`.
bool scanNumber(std::string_view t, size_t* i) {
  size_t j = *i, n = t.size();
  auto digits = [&] {
    size_t from = j;
    while (j < n && isDigit(t[j])) ++j;
    return j > from;
  };
  if (j < n && t[j] == '-') ++j;
  // A leading zero ends the integer part. For "01" the scan succeeds after the 0, and the caller
  // then reports the 1 at offset 1 as unexpected.
  if (j < n && t[j] == '0') {
    ++j;
  } else if (!digits()) {
    *i = j;
    return false;
  }
  if (j < n && t[j] == '.') {
    ++j;
    if (!digits()) {
      *i = j;
      return false;
    }
  }
  if (j < n && (t[j] == 'e' || t[j] == 'E')) {
    ++j;
    if (j < n && (t[j] == '+' || t[j] == '-')) ++j;
    if (!digits()) {
      *i = j;
      return false;
    }
  }
  *i = j;
  return true;
}

bool scanLiteral(std::string_view t, size_t* i) {
  for (std::string_view word : {"true", "false", "null"}) {
    // On a mismatch the cursor stays put, so "trux" is reported at its t. Letters after a full
    // word are left for the caller to refuse.
    if (t.substr(*i, word.size()) == word) {
      *i += word.size();
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<size_t> firstSyntaxErrorOffset(std::string_view t, int maxDepth) {
  enum class Want { kValue, kValueOrClose, kKeyOrClose, kKey, kColon, kAfterValue };
  std::vector<char> open;  // '{' or '['
  Want want = Want::kValue;
  size_t i = 0;
  while (true) {
    while (i < t.size() && isSpace(t[i])) ++i;
    if (i >= t.size()) {
      // The end is valid only after a complete root value; empty text and unclosed brackets both
      // give the text's length.
      if (open.empty() && want == Want::kAfterValue) return std::nullopt;
      return t.size();
    }
    const char c = t[i];
    switch (want) {
      // Only the state right after '[' accepts ']'. A comma leads to kValue instead, so "[1,]"
      // fails at offset 3.
      case Want::kValueOrClose:
        if (c == ']') {
          open.pop_back();
          ++i;
          want = Want::kAfterValue;
          continue;
        }
        [[fallthrough]];
      case Want::kValue:
        if (c == '{' || c == '[') {
          // Checked before the push: with maxDepth 2, "[[[" fails at offset 2.
          if (static_cast<int>(open.size()) + 1 > maxDepth) return i;
          open.push_back(c);
          ++i;
          want = c == '{' ? Want::kKeyOrClose : Want::kValueOrClose;
        } else if (c == '"') {
          if (!scanString(t, &i)) return i;
          want = Want::kAfterValue;
        } else if (c == '-' || isDigit(c)) {
          if (!scanNumber(t, &i)) return i;
          want = Want::kAfterValue;
        } else if (scanLiteral(t, &i)) {
          want = Want::kAfterValue;
        } else {
          return i;
        }
        continue;
      case Want::kKeyOrClose:
        if (c == '}') {
          open.pop_back();
          ++i;
          want = Want::kAfterValue;
          continue;
        }
        [[fallthrough]];
      case Want::kKey:
        if (c != '"' || !scanString(t, &i)) return i;
        want = Want::kColon;
        continue;
      case Want::kColon:
        if (c != ':') return i;
        ++i;
        want = Want::kValue;
        continue;
      case Want::kAfterValue:
        // With no bracket open the root is finished, so anything but white space is trailing
        // content.
        if (open.empty()) return i;
        if (c == ',') {
          ++i;
          want = open.back() == '{' ? Want::kKey : Want::kValue;
        } else if ((c == '}' && open.back() == '{') || (c == ']' && open.back() == '[')) {
          open.pop_back();
          ++i;
        } else {
          return i;
        }
        continue;
    }
  }
}

std::string lineColumn(std::string_view text, size_t offset) {
  if (offset > text.size()) offset = text.size();
  size_t line = 1, lineStart = 0;
  for (size_t i = 0; i < offset;) {
    const void* nl = std::memchr(text.data() + i, '\n', offset - i);
    if (!nl) break;
    i = static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1;
    ++line;
    lineStart = i;
  }
  size_t column = 1;
  for (size_t i = lineStart; i < offset; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  }
  return std::to_string(line) + "行" + std::to_string(column) + "列";
}

}  // namespace tov::json
