#include "core/json_read.h"

#include <algorithm>
#include <cstring>

#include "core/json_location.h"
#include "core/text.h"

namespace tov::json {

namespace internal {
thread_local const char* documentEnd = nullptr;
}  // namespace internal

namespace {

// A syntax error whose place in the text is not yet in its message;
// parseDocument adds the line and column.
const ErrorKind kSyntaxUnplaced{"json syntax"};

// What the parser's code means, in words an operator can act on.
std::string syntaxText(simdjson::error_code code) {
  switch (code) {
    case simdjson::TAPE_ERROR: return "括弧・コンマ・コロンの並びが壊れています";
    case simdjson::DEPTH_ERROR: return "入れ子が深すぎます";
    case simdjson::STRING_ERROR: return "文字列の中に不正なエスケープがあります";
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR: return "true・false・nullのつづりが違います";
    case simdjson::NUMBER_ERROR: return "数値の書き方が不正です";
    case simdjson::NUMBER_OUT_OF_RANGE: return "数値が大きすぎます";
    case simdjson::UTF8_ERROR: return "UTF-8として正しくない文字があります";
    case simdjson::EMPTY: return "中身がありません";
    case simdjson::UNESCAPED_CHARS: return "文字列の中にエスケープされていない制御文字があります";
    case simdjson::UNCLOSED_STRING: return "終わりの\"がない文字列があります";
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT: return "配列かオブジェクトが閉じられないまま終わっています";
    case simdjson::TRAILING_CONTENT: return "JSONの値の後に余分な内容があります";
    case simdjson::INCORRECT_TYPE: return "値の型が違います";
    case simdjson::CAPACITY: return "文書が大きすぎます";
    case simdjson::MEMALLOC: return "メモリーが足りません";
    default: return "JSONとして読めません（内部コード " + std::to_string(static_cast<int>(code)) + "）";
  }
}

}  // namespace

Result<std::string> chooseKernel(std::string_view forced) {
  const auto& kernels = simdjson::get_available_implementations();
  const simdjson::implementation* kernel = forced.empty() ? kernels.detect_best_supported() : kernels[forced];
  if (!kernel) return Error::msg("JSONの解析カーネルがありません: " + std::string(forced));
  if (!kernel->supported_by_runtime_system()) {
    return Error::msg("このCPUでは使えないJSONの解析カーネルです: " + std::string(forced));
  }
  simdjson::get_active_implementation() = kernel;
  return kernel->name();
}

Error parserError(simdjson::error_code code) {
  return Error::of(kSyntaxUnplaced, "JSON構文エラー: " + syntaxText(code));
}

namespace {
const char* typeName(od::value& v) {
  od::json_type t;
  if (v.type().get(t)) return "不明";
  switch (t) {
    case od::json_type::array: return "配列";
    case od::json_type::object: return "オブジェクト";
    case od::json_type::number: return "数値";
    case od::json_type::string: return "文字列";
    case od::json_type::boolean: return "真偽値";
    case od::json_type::null: return "null";
  }
  return "不明";
}
}  // namespace

const ErrorKind kJsonType{"json type"};

Error typeError(std::string_view want, od::value& v) {
  const char* got = typeName(v);
  TOV_RETURN_IF_ERROR(validate(v));
  return Error::of(kJsonType, "JSONの型が違います: " + std::string(want) + "が必要です（" + got + "）");
}

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True when every backslash in the body of a string literal starts a valid escape.
bool validEscapes(std::string_view body) {
  size_t i = 0;
  while (true) {
    const void* p = std::memchr(body.data() + i, '\\', body.size() - i);
    if (!p) return true;
    i = static_cast<size_t>(static_cast<const char*>(p) - body.data());
    if (i + 1 >= body.size()) return false;
    switch (body[i + 1]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        i += 2;
        break;
      case 'u':
        if (i + 6 > body.size() || !isHex(body[i + 2]) || !isHex(body[i + 3]) || !isHex(body[i + 4]) ||
            !isHex(body[i + 5]))
          return false;
        i += 6;
        break;
      default:
        return false;
    }
  }
}

bool isJsonSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The text of a scalar value without the white space the parser keeps after it.
std::string_view scalarToken(od::value& v) {
  std::string_view token = v.raw_json_token();
  while (!token.empty() && isJsonSpace(token.back())) token.remove_suffix(1);
  return token;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// True when `s` is a JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool validNumberText(std::string_view s) {
  size_t i = 0, n = s.size();
  auto digits = [&] {
    size_t from = i;
    while (i < n && isDigit(s[i])) ++i;
    return i > from;
  };
  if (i < n && s[i] == '-') ++i;
  if (i < n && s[i] == '0') {
    ++i;
  } else if (!(i < n && s[i] >= '1' && s[i] <= '9') || !digits()) {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at the start of `s`, or -1.
int32_t unicodeEscape(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  int32_t cp = 0;
  for (size_t i = 2; i < 6; ++i) {
    int h = hexValue(s[i]);
    if (h < 0) return -1;
    cp = cp * 16 + h;
  }
  return cp;
}

Error depthError() {
  return Error::msg("JSON構文エラー: 入れ子が深すぎます（" + std::to_string(kMaxNestingDepth) + "段まで）");
}

// The body of the string literal whose opening quote precedes `body`.
std::string_view literalBody(const char* body) {
  const char* p = body;
  while (*p != '"') p += *p == '\\' ? 2 : 1;  // the parser guarantees a closing quote
  return std::string_view(body, static_cast<size_t>(p - body));
}

}  // namespace

bool unescapeString(std::string_view body, std::string* out) {
  out->clear();
  out->reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    const void* slash = std::memchr(body.data() + i, '\\', body.size() - i);
    size_t next = slash ? static_cast<size_t>(static_cast<const char*>(slash) - body.data()) : body.size();
    out->append(body.data() + i, next - i);
    i = next;
    if (i >= body.size()) break;
    if (i + 1 >= body.size()) return false;
    char c = body[i + 1];
    switch (c) {
      case '"': case '\\': case '/': out->push_back(c); i += 2; continue;
      case 'b': out->push_back('\b'); i += 2; continue;
      case 'f': out->push_back('\f'); i += 2; continue;
      case 'n': out->push_back('\n'); i += 2; continue;
      case 'r': out->push_back('\r'); i += 2; continue;
      case 't': out->push_back('\t'); i += 2; continue;
      case 'u': break;
      default: return false;
    }
    int32_t cp = unicodeEscape(body.substr(i));
    if (cp < 0) return false;
    i += 6;
    if (cp >= 0xD800 && cp < 0xE000) {
      // A high surrogate followed by a low one is one character; any other
      // surrogate stands alone and is replaced.
      int32_t low = cp < 0xDC00 ? unicodeEscape(body.substr(i)) : -1;
      if (low >= 0xDC00 && low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i += 6;
      } else {
        cp = 0xFFFD;
      }
    }
    appendRune(*out, cp);
  }
  return true;
}

Error fieldKey(od::field& field, std::string_view* key, std::string* storage) {
  const char* raw = reinterpret_cast<const char*>(field.key().raw());
  const char* p = raw;
  while (*p != '"' && *p != '\\') ++p;  // the parser guarantees a closing quote
  if (*p == '"') {
    *key = std::string_view(raw, static_cast<size_t>(p - raw));
    return Error();
  }
  if (!field.unescaped_key().get(*key)) return Error();
  // The parser refuses lone surrogate escapes; decode them as U+FFFD.
  if (!unescapeString(literalBody(raw), storage)) return parserError(simdjson::STRING_ERROR);
  *key = *storage;
  return Error();
}

Error validate(od::value& v) {
  od::json_type t;
  if (auto e = v.type().get(t)) return parserError(e);
  switch (t) {
    case od::json_type::object:
      // The walk recurses once per level: bound it before it can exhaust the stack.
      if (v.current_depth() > kMaxNestingDepth) return depthError();
      return forEachField(v, [](std::string_view, od::value& val) { return validate(val); });
    case od::json_type::array:
      if (v.current_depth() > kMaxNestingDepth) return depthError();
      return forEachElement(v, [](od::value& val) { return validate(val); });
    case od::json_type::number: {
      // Numbers beyond 64-bit integers and doubles are valid JSON; only
      // members that are decoded as numbers need to fit.
      std::string_view token = scalarToken(v);
      od::number n;
      auto e = v.get_number().get(n);
      if (!e) return Error();
      if ((e == simdjson::NUMBER_OUT_OF_RANGE || e == simdjson::NUMBER_ERROR) && validNumberText(token)) return Error();
      return parserError(e);
    }
    case od::json_type::string: {
      // Checking the escapes in place avoids copying every string into the
      // parser's buffer; the first pass already rejected raw control
      // characters and invalid UTF-8.
      std::string_view token = scalarToken(v);
      od::raw_json_string rs;
      if (auto e = v.get_raw_json_string().get(rs)) return parserError(e);
      if (token.size() < 2 || !validEscapes(token.substr(1, token.size() - 2))) {
        return parserError(simdjson::STRING_ERROR);
      }
      return Error();
    }
    case od::json_type::boolean: {
      bool b;
      if (auto e = v.get_bool().get(b)) return parserError(e);
      return Error();
    }
    case od::json_type::null: {
      bool isNull = false;
      if (v.is_null().get(isNull) || !isNull) return parserError(simdjson::N_ATOM_ERROR);
      return Error();
    }
  }
  return parserError(simdjson::TAPE_ERROR);
}

size_t valueLength(std::string_view text) {
  if (text.empty()) return 0;
  char c = text[0];
  if (c == '"') {
    size_t i = 1;
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    return i + 1;
  }
  if (c != '{' && c != '[') {
    size_t i = 0;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != ' ' &&
           text[i] != '\n' && text[i] != '\r' && text[i] != '\t')
      ++i;
    return i;
  }
  int depth = 0;
  size_t i = 0;
  while (i < text.size()) {
    char ch = text[i];
    if (ch == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    } else if (ch == '{' || ch == '[') {
      ++depth;
    } else if (ch == '}' || ch == ']') {
      if (--depth == 0) return i + 1;
    }
    ++i;
  }
  return text.size();
}

Error raw(od::value& v, std::string_view* out) {
  const char* start = v.raw_json_token().data();
  TOV_RETURN_IF_ERROR(validate(v));
  // After a successful walk the text from `start` is valid JSON; the value
  // ends where its brackets balance, inside the current document.
  const char* end = internal::documentEnd;
  if (!end || start >= end) return Error::msg("JSONの位置を特定できません");
  std::string_view rest(start, static_cast<size_t>(end - start));
  *out = rest.substr(0, valueLength(rest));
  return Error();
}

Error decode(od::value& v, std::string* out) {
  od::json_type t;
  if (auto e = v.type().get(t)) return parserError(e);
  if (t == od::json_type::null) return validate(v);
  if (t != od::json_type::string) return typeError("文字列", v);
  std::string_view token = scalarToken(v);
  std::string_view s;
  auto e = v.get_string().get(s);
  if (!e) {
    out->assign(s);
    return Error();
  }
  // The parser refuses lone surrogate escapes; decode them as U+FFFD.
  if (e != simdjson::STRING_ERROR || token.size() < 2 || !unescapeString(token.substr(1, token.size() - 2), out)) {
    return parserError(e);
  }
  return Error();
}

Error decode(od::value& v, int64_t* out) {
  od::json_type t;
  if (auto e = v.type().get(t)) return parserError(e);
  if (t == od::json_type::null) return validate(v);
  if (t != od::json_type::number) return typeError("整数", v);
  int64_t n;
  if (v.get_int64().get(n) != simdjson::SUCCESS) {
    TOV_RETURN_IF_ERROR(validate(v));
    return Error::msg("JSONの数値が整数ではありません");
  }
  *out = n;
  return Error();
}

Error decode(od::value& v, int* out) {
  int64_t n = *out;
  TOV_RETURN_IF_ERROR(decode(v, &n));
  if (n < INT32_MIN || n > INT32_MAX) return Error::msg("JSONの数値が範囲外です");
  *out = static_cast<int>(n);
  return Error();
}

Error decodeClamped(od::value& v, int* out) {
  int64_t n = *out;
  TOV_RETURN_IF_ERROR(decode(v, &n));
  *out = static_cast<int>(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
  return Error();
}

Error decode(od::value& v, bool* out) {
  od::json_type t;
  if (auto e = v.type().get(t)) return parserError(e);
  if (t == od::json_type::null) return validate(v);
  if (t != od::json_type::boolean) return typeError("真偽値", v);
  if (auto e = v.get_bool().get(*out)) return parserError(e);
  return Error();
}

Error decode(od::value& v, List<std::string>* out) {
  bool wasNull = false;
  List<std::string> list;
  Error err = forEachElement(
      v,
      [&](od::value& el) {
        std::string s;
        Error e = decode(el, &s);
        list.push_back(std::move(s));
        return e;
      },
      &wasNull);
  if (!wasNull) list.markSet();
  if (!err) *out = std::move(list);
  return err;
}

Error decode(od::value& v, List<int>* out) {
  bool wasNull = false;
  List<int> list;
  Error err = forEachElement(
      v,
      [&](od::value& el) {
        int n = 0;
        Error e = decode(el, &n);
        list.push_back(n);
        return e;
      },
      &wasNull);
  if (!wasNull) list.markSet();
  if (!err) *out = std::move(list);
  return err;
}

Error decode(od::value& v, std::vector<std::string_view>* raws) {
  raws->clear();
  return forEachElement(v, [&](od::value& el) {
    std::string_view r;
    TOV_RETURN_IF_ERROR(raw(el, &r));
    raws->push_back(r);
    return Error();
  });
}

namespace {

struct DocumentScope {
  const char* saved;
  explicit DocumentScope(const char* end) : saved(internal::documentEnd) { internal::documentEnd = end; }
  ~DocumentScope() { internal::documentEnd = saved; }
};

// The syntax error of the whole text, if it has one.
Error syntaxError(const char* data, size_t size) {
  simdjson::dom::parser parser;
  if (auto e = parser.allocate(size, kMaxNestingDepth)) return parserError(e);
  simdjson::dom::element root;
  if (auto e = parser.parse(data, size).get(root)) return parserError(e);
  return Error();
}

Error parseDocumentUnplaced(od::parser& parser, const char* data, size_t size, size_t capacity, const RootFn& fn);

Error parseScalarRoot(const char* data, size_t size, const RootFn& fn) {
  // The streaming parser hands out values only inside containers: read a
  // scalar root as the one element of an array.
  Bytes wrapped;
  wrapped.append("[", 1);
  wrapped.append(data, size);
  wrapped.append("]", 1);
  od::parser inner;
  return parseDocumentUnplaced(inner, wrapped.data(), wrapped.size(), wrapped.capacity(), [&](od::value& arr) {
    size_t count = 0;
    return forEachElement(arr, [&](od::value& el) -> Error {
      if (count++ > 0) return Error::of(kSyntaxUnplaced, "JSONの値の後に余分な内容があります");
      return fn(el);
    });
  });
}

Error parseDocumentUnplaced(od::parser& parser, const char* data, size_t size, size_t capacity,
                            const RootFn& fn) {
  DocumentScope scope(data + size);
  od::document doc;
  if (auto e = parser.iterate(data, size, capacity).get(doc)) return parserError(e);
  od::json_type t;
  if (auto e = doc.type().get(t)) return parserError(e);
  if (t != od::json_type::object && t != od::json_type::array) return parseScalarRoot(data, size, fn);
  od::value root;
  if (auto e = doc.get_value().get(root)) return parserError(e);
  if (Error e = fn(root)) {
    // A text's syntax is judged before its shape: a value of the wrong type
    // in a text that is not JSON at all is reported as the syntax error.
    if (is(e, kJsonType)) {
      if (Error syntax = syntaxError(data, size)) return syntax;
    }
    return e;
  }
  const char* loc = nullptr;
  if (doc.current_location().get(loc) == simdjson::SUCCESS) {
    return Error::of(kSyntaxUnplaced, "JSONの値の後に余分な内容があります");
  }
  return Error();
}

}  // namespace

Error parseDocument(od::parser& parser, const char* data, size_t size, size_t capacity,
                    const RootFn& fn) {
  Error e = parseDocumentUnplaced(parser, data, size, capacity, fn);
  if (!is(e, kSyntaxUnplaced)) return e;
  // The place is found again by a plain scan: the streaming parser does not
  // tell it. The placed error is of no kind, so an enclosing parse leaves it.
  std::string_view text(data, size);
  auto at = firstSyntaxErrorOffset(text, kMaxNestingDepth);
  if (!at) return e;
  return Error::msg(e.message() + "（" + lineColumn(text, *at) + "）");
}

namespace {

const char* skipSpaceBack(const char* begin, const char* p) {
  while (p > begin && isJsonSpace(p[-1])) --p;
  return p;
}

}  // namespace

Error parseWithin(od::parser& parser, std::string_view text, const std::vector<std::shared_ptr<const Bytes>>& buffers,
                  const RootFn& fn) {
  for (const auto& b : buffers) {
    const char* begin = b->data();
    if (text.data() >= begin && text.data() + text.size() <= begin + b->size()) {
      return parseDocument(parser, text.data(), text.size(), b->capacity() - static_cast<size_t>(text.data() - begin),
                           fn);
    }
  }
  return parseText(parser, text, fn);
}

Result<RawMap> parseRawObject(const Bytes& text, const MemberFn& member) {
  // Member values end where the next member's key begins (less the comma and
  // white space) or at the closing brace, so no value is scanned twice.
  struct Member {
    std::string key;
    const char* keyQuote;
    const char* valueStart;
  };
  std::vector<Member> members;
  od::parser parser;
  Error err = parseDocument(parser, text, [&](od::value& root) -> Error {
    od::json_type t;
    if (auto e = root.type().get(t)) return parserError(e);
    if (t == od::json_type::null) return validate(root);  // no members
    if (t != od::json_type::object) return typeError("オブジェクト", root);
    od::object obj;
    if (auto e = root.get_object().get(obj)) return parserError(e);
    std::string keyStorage;
    for (auto item : obj) {
      od::field field;
      if (auto e = std::move(item).get(field)) return parserError(e);
      od::raw_json_string rawKey = field.key();
      std::string_view key;
      TOV_RETURN_IF_ERROR(fieldKey(field, &key, &keyStorage));
      od::value& val = field.value();
      const char* start = val.raw_json_token().data();
      TOV_RETURN_IF_ERROR(member ? member(key, val) : validate(val));
      members.push_back({std::string(key), reinterpret_cast<const char*>(rawKey.raw()) - 1, start});
    }
    return Error();
  });
  if (err) return err;
  RawMap out;
  const char* begin = text.data();
  for (size_t i = 0; i < members.size(); ++i) {
    const char* end;
    if (i + 1 < members.size()) {
      end = skipSpaceBack(begin, members[i + 1].keyQuote);  // at the comma
      end = skipSpaceBack(begin, end - 1);
    } else {
      end = skipSpaceBack(begin, begin + text.size());  // after the closing brace
      end = skipSpaceBack(begin, end - 1);
    }
    out.insert_or_assign(members[i].key,
                         std::string_view(members[i].valueStart, static_cast<size_t>(end - members[i].valueStart)));
  }
  return out;
}

Result<std::string> compactJSON(std::string_view text) {
  simdjson::dom::parser parser;
  if (auto e = parser.allocate(text.size(), kMaxNestingDepth)) return parserError(e);
  simdjson::dom::element el;
  if (auto e = parser.parse(text.data(), text.size()).get(el)) return parserError(e);
  std::string out;
  out.reserve(text.size());
  appendRawJson(out, text, false, 0, /*escapeHtml=*/false);
  return out;
}

}  // namespace tov::json
