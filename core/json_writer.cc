/*
 * Produces JSON text in two ways that share the same indentation and string escapes. JsonWriter
 * builds it from calls, while copyRawJson copies ready JSON token by token, changing only white
 * space and escapes. The writer keeps a stack with one flag per open container, and each value or
 * key passes through beforeValue(), which uses it to place commas and line breaks. Callers must
 * follow a key with one value and match each begin with its own end, because neither is checked
 * here.
 */
#include "core/json_writer.h"

#include <cmath>
#include <cstdio>

#include "core/text.h"

namespace tov {
namespace {

const char kHex[] = "0123456789abcdef";

// `depth` must not be negative: the cast would turn it into an enormous count of spaces.
void appendIndent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// Bytes that end a plain run inside a string literal: the closing quote, a
// backslash, and (when escaping) "<" ">" "&" and the lead byte of U+2028/U+2029.
struct StopTable {
  bool stop[256] = {};
  explicit StopTable(bool html) {
    stop[static_cast<unsigned char>('"')] = stop[static_cast<unsigned char>('\\')] = true;
    // 0xE2 also starts many other characters, so a stop there is only a candidate and
    // copyStringLiteral looks at the next two bytes.
    if (html) stop['<'] = stop['>'] = stop['&'] = stop[0xE2] = true;
  }
};
const StopTable kStopHtml(true), kStopPlain(false);

// Index of the first stop byte at or after i (json.size() when none).
size_t plainRunEnd(std::string_view json, size_t i, const StopTable& t) {
  const size_t n = json.size();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(json.data());
  while (i < n && !t.stop[p[i]]) ++i;
  return i;
}

// Copies one string literal starting at json[i] == '"'; returns the index after it.
size_t copyStringLiteral(std::string& out, std::string_view json, size_t i, bool escapeHtml) {
  const StopTable& table = escapeHtml ? kStopHtml : kStopPlain;
  out += '"';
  ++i;
  while (i < json.size()) {
    size_t end = plainRunEnd(json, i, table);
    out.append(json.data() + i, end - i);
    i = end;
    if (i >= json.size()) break;
    unsigned char c = static_cast<unsigned char>(json[i]);
    if (c == '"') {
      out += '"';
      return i + 1;
    }
    if (c == '\\' && i + 1 < json.size()) {
      out += json[i];
      out += json[i + 1];
      i += 2;
      continue;
    }
    if (c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == 0xE2 && i + 2 < json.size() && static_cast<unsigned char>(json[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(json[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 is E2 80 A8 and U+2029 is E2 80 A9; the mask drops the last bit so one test finds
      // both, and all three bytes are skipped.
      out += static_cast<unsigned char>(json[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      continue;
    } else {
      // For another character led by 0xE2, such as E2 80 A6, only the lead byte is copied here;
      // the rest are not stop bytes and go with the next run.
      out += static_cast<char>(c);
    }
    ++i;
  }
  return i;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      int32_t cp;
      size_t n = decodeRune(s.substr(i), &cp);
      // A negative code point marks bytes that do not decode; U+FFFD is written in their place so
      // the output stays valid UTF-8.
      if (cp < 0) {
        out += "\xEF\xBF\xBD";
      } else if (cp == 0x2028 || cp == 0x2029) {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '<': case '>': case '&':
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

namespace {

// The re-indenting copy behind both appendRawJson forms; `flush` (may be
// null) is offered the output after every comma.
bool copyRawJson(std::string& out, std::string_view json, bool indent, int depth, bool escapeHtml,
                 size_t flushAt, const JsonSink* flush) {
  // Becomes true only when indenting, so the tests of it below need no check of `indent`. Delaying
  // the line break until the first element lets an empty container come out as {} or [].
  bool openedEmpty = false;  // just wrote '{' or '[' and have not indented yet
  size_t i = 0;
  while (i < json.size()) {
    char c = json[i];
    switch (c) {
      case ' ': case '\t': case '\n': case '\r':
        ++i;
        continue;
      case '"':
        if (openedEmpty) appendIndent(out, depth);
        openedEmpty = false;
        // The literal is copied whole, so spaces, commas and brackets inside it are never taken
        // for structure.
        i = copyStringLiteral(out, json, i, escapeHtml);
        continue;
      case '{': case '[':
        if (openedEmpty) appendIndent(out, depth);
        out += c;
        ++depth;
        openedEmpty = indent;
        ++i;
        continue;
      case '}': case ']':
        // Lowered before the line break so that the closing bracket lines up with the line that
        // opened it.
        --depth;
        if (indent && !openedEmpty) appendIndent(out, depth);
        openedEmpty = false;
        out += c;
        ++i;
        continue;
      case ',':
        out += ',';
        if (indent) appendIndent(out, depth);
        ++i;
        // Output is offered only after a comma, so a long string is never split but can push `out`
        // well past `flushAt`. Whatever follows the last flush stays in `out`, and the caller must
        // still write it after a true result.
        if (flush && out.size() >= flushAt && !(*flush)(out)) return false;
        continue;
      case ':':
        out += indent ? ": " : ":";
        ++i;
        continue;
      default:
        // Numbers, true, false and null arrive here one byte at a time; the break is written
        // before the first byte only.
        if (openedEmpty) appendIndent(out, depth);
        openedEmpty = false;
        out += c;
        ++i;
    }
  }
  return true;
}

}  // namespace

void appendRawJson(std::string& out, std::string_view json, bool indent, int depth, bool escapeHtml) {
  copyRawJson(out, json, indent, depth, escapeHtml, 0, nullptr);
}

bool appendRawJson(std::string& out, std::string_view json, bool indent, int depth, size_t flushAt,
                   const JsonSink& flush) {
  return copyRawJson(out, json, indent, depth, /*escapeHtml=*/true, flushAt, &flush);
}

void JsonWriter::newline() { appendIndent(out_, static_cast<int>(hasElement_.size())); }

void JsonWriter::beforeValue() {
  // The comma and line break were already written in front of the key, so its value adds neither.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // The root value has no container around it and needs no separator.
  if (hasElement_.empty()) return;
  if (hasElement_.back()) out_ += ',';
  hasElement_.back() = true;
  if (indent_) newline();
}

JsonWriter& JsonWriter::beginObject() {
  // Must run before the push, because the comma and the mark belong to the surrounding container,
  // not to the new one.
  beforeValue();
  out_ += '{';
  hasElement_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endContainer(char close) {
  // Needs an open container, as back() on an empty stack is undefined. The entry is popped before
  // newline(), which indents by the stack's size, so the bracket lands one level further out.
  bool had = hasElement_.back();
  hasElement_.pop_back();
  if (indent_ && had) newline();
  out_ += close;
  return *this;
}

JsonWriter& JsonWriter::endObject() { return endContainer('}'); }

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_ += '[';
  hasElement_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endArray() { return endContainer(']'); }

JsonWriter& JsonWriter::key(std::string_view k) {
  // The key counts as the object's element here; the flag set below keeps its value from counting
  // again.
  beforeValue();
  appendJsonString(out_, k);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  beforeValue();
  appendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::integer(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::number(double v) {
  beforeValue();
  // JSON has no form for NaN or the infinities.
  if (!std::isfinite(v)) {
    out_ += "null";
    return *this;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  // Prefer the shortest form that reads back the same value.
  for (int prec = 1; prec <= 17; ++prec) {
    char shortBuf[32];
    std::snprintf(shortBuf, sizeof shortBuf, "%.*g", prec, v);
    if (std::strtod(shortBuf, nullptr) == v) {
      out_ += shortBuf;
      return *this;
    }
  }
  out_ += buf;
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  beforeValue();
  // Text of white space alone would copy as nothing and leave a key without its value.
  if (trimSpace(json).empty()) {
    out_ += "null";
    return *this;
  }
  // Passing the number of open containers as the depth lines the copied text up with the writer's
  // own.
  appendRawJson(out_, json, indent_, static_cast<int>(hasElement_.size()));
  return *this;
}

JsonWriter& JsonWriter::stringList(std::string_view k, const List<std::string>& list) {
  key(k);
  // A list that was set but has no items goes on to the array calls and gives [].
  if (list.isNull()) return null();
  beginArray();
  for (const auto& s : list) string(s);
  return endArray();
}

JsonWriter& JsonWriter::intList(std::string_view k, const List<int>& list) {
  key(k);
  // The key is already written at this point, so null completes the member.
  if (list.isNull()) return null();
  beginArray();
  for (int v : list) integer(v);
  return endArray();
}

}  // namespace tov
