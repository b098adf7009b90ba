// JSON reading on the streaming parser: validating walks that keep raw
// spans of the input, and small typed decoders used by every record type.
// Decoding never throws. Spans point into the caller's buffer.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/json_writer.h"
#include "core/result.h"

namespace tov::json {

namespace od = simdjson::ondemand;

// A map from key to raw JSON text; keys are kept in ascending byte order.
using RawMap = std::map<std::string, std::string_view, std::less<>>;

// The kind of typeError(): well-formed JSON of the wrong shape.
extern const ErrorKind kJsonType;

// Deepest nesting of arrays and objects a text may have (the root counts as
// one level); deeper texts are refused as malformed before anything recurses.
inline constexpr int kMaxNestingDepth = 10000;

// Picks the parser's kernel for the CPU this program runs on, once at start
// before anything is parsed: haswell (AVX2), westmere (SSE4.2) or the
// portable fallback; the program is built for every x86-64 CPU and each
// kernel is compiled in. `forced` names a kernel instead (a test's setting).
// Returns the kernel's name; an unknown name, or one this CPU cannot run,
// is an error and changes nothing.
Result<std::string> chooseKernel(std::string_view forced = "");

// The decoder's message for a parser error code.
Error parserError(simdjson::error_code code);
// "JSONの型が違います: <want>が必要です（<got>）". A malformed `v` gives its
// syntax error instead, as a syntax error outranks a wrong shape. Consumes `v`.
Error typeError(std::string_view want, od::value& v);

// Walks `v` completely, checking syntax, escapes, numbers (of any size) and
// the nesting depth.
Error validate(od::value& v);
// Validates `v` and stores its text (without surrounding white space).
Error raw(od::value& v, std::string_view* out);

// Length of the JSON value at the start of `text` (which must be valid JSON).
size_t valueLength(std::string_view text);

// Typed decoders. A JSON null leaves the target unchanged (a List stays null).
// A lone surrogate escape (\ud83d), which browser-side exporters write for a
// cut emoji, decodes as U+FFFD.
Error decode(od::value& v, std::string* out);
Error decode(od::value& v, int64_t* out);
Error decode(od::value& v, int* out);
// A 64-bit integer kept in an int: a value beyond the int's range becomes its
// nearest bound, so the range check that follows refuses it with its own
// message rather than this reader's.
Error decodeClamped(od::value& v, int* out);
Error decode(od::value& v, bool* out);
Error decode(od::value& v, List<std::string>* out);
Error decode(od::value& v, List<int>* out);
Error decode(od::value& v, std::vector<std::string_view>* raws);

// The unescaped body of a JSON string literal (without its quotes), with a
// lone surrogate escape replaced by U+FFFD. False for a malformed escape.
bool unescapeString(std::string_view body, std::string* out);

// Calls fn(key, value) for each member of an object; null has no members.
// fn must consume the value (decode it, or validate() it when unused).
// The text of a member's key without unescaping when it has no escapes;
// otherwise its unescaped form (checking the escapes), kept in `storage`
// when the parser cannot hold it.
Error fieldKey(od::field& field, std::string_view* key, std::string* storage);

template <class Fn>
Error forEachField(od::value& v, Fn&& fn) {
  od::object obj;
  if (auto e = v.get_object().get(obj)) {
    if (e != simdjson::INCORRECT_TYPE) return parserError(e);
    bool isNull = false;
    if (!v.is_null().get(isNull) && isNull) return Error();
    return typeError("オブジェクト", v);
  }
  std::string keyStorage;
  for (auto member : obj) {
    od::field field;
    if (auto e = std::move(member).get(field)) return parserError(e);
    std::string_view key;
    TOV_RETURN_IF_ERROR(fieldKey(field, &key, &keyStorage));
    TOV_RETURN_IF_ERROR(fn(key, field.value()));
  }
  return Error();
}

// Calls fn(value) for each element of an array; null has no elements and
// `*wasNull` (when given) is set.
template <class Fn>
Error forEachElement(od::value& v, Fn&& fn, bool* wasNull = nullptr) {
  od::json_type t;
  if (auto e = v.type().get(t)) return parserError(e);
  if (t == od::json_type::null) {
    if (wasNull) *wasNull = true;
    return v.is_null().error() ? parserError(v.is_null().error()) : Error();
  }
  if (wasNull) *wasNull = false;
  if (t != od::json_type::array) return typeError("配列", v);
  od::array arr;
  if (auto e = v.get_array().get(arr)) return parserError(e);
  for (auto el : arr) {
    od::value val;
    if (auto e = el.get(val)) return parserError(e);
    TOV_RETURN_IF_ERROR(fn(val));
  }
  return Error();
}

// Receives the root value of a parsed document.
using RootFn = std::function<Error(od::value&)>;

// Decodes an array of T with `decode(od::value&, T*)`; null leaves the list
// null. On an element's error the elements before it are kept.
template <class T>
Error decodeList(od::value& v, List<T>* out) {
  bool wasNull = false;
  List<T> list;
  Error err = forEachElement(
      v,
      [&](od::value& el) {
        T item;
        Error e = decode(el, &item);
        list.push_back(std::move(item));
        return e;
      },
      &wasNull);
  if (!wasNull) list.markSet();
  *out = std::move(list);
  return err;
}

// Parses one whole JSON text whose bytes stay readable up to `capacity`
// (at least kJsonPadding beyond the text), hands its root to fn, and checks
// that nothing follows the root value. A scalar root is handed over too.
Error parseDocument(od::parser& parser, const char* data, size_t size, size_t capacity,
                    const RootFn& fn);
inline Error parseDocument(od::parser& parser, const Bytes& bytes, const RootFn& fn) {
  return parseDocument(parser, bytes.data(), bytes.size(), bytes.capacity(), fn);
}
// For a text that is not padded: copies it into a padded buffer first.
inline Error parseText(od::parser& parser, std::string_view text, const RootFn& fn) {
  Bytes b(text);
  return parseDocument(parser, b, fn);
}
// For a view into one of `buffers` (such as a member of a loaded document):
// parsed in place, since the buffer's padding follows it; a text outside
// them is copied first.
Error parseWithin(od::parser& parser, std::string_view text, const std::vector<std::shared_ptr<const Bytes>>& buffers,
                  const RootFn& fn);

// Parses a JSON object into a map of raw member texts; `text` must outlive
// the spans. A later duplicate key replaces an earlier one; a JSON null
// gives the empty map. With `member`,
// each member value is handed to it (it must consume the value completely,
// decoding or validating it); otherwise values are validated.
using MemberFn = std::function<Error(std::string_view key, od::value& v)>;
Result<RawMap> parseRawObject(const Bytes& text, const MemberFn& member = nullptr);

// The same JSON with all insignificant white space removed; invalid JSON
// gives an error.
Result<std::string> compactJSON(std::string_view text);

// `readField<T>`: an absent key or a JSON null gives the empty T without
// error; otherwise the raw value decoded as T with the decoding error.
template <class T>
Error readField(const RawMap& root, std::string_view key, T* out);

// Decodes one raw JSON text with a typed decoder `decode(od::value&, T*)`.
template <class T>
Error decodeRaw(std::string_view text, T* out) {
  od::parser parser;
  return parseText(parser, text, [&](od::value& v) { return decode(v, out); });
}

template <class T>
Error readField(const RawMap& root, std::string_view key, T* out) {
  *out = T();
  auto it = root.find(key);
  if (it == root.end()) return Error();
  return decodeRaw(it->second, out);
}

namespace internal {
// End of the text being parsed on this thread; raw() finds value ends within it.
extern thread_local const char* documentEnd;
}  // namespace internal

}  // namespace tov::json
