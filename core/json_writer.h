// The program's JSON writer: records in declared key order (the caller's
// order), "<" ">" "&" and U+2028/U+2029 escaped inside strings, compact or
// indented by two spaces, and raw values re-emitted without reordering.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tov {

// A list that remembers whether it was ever filled: never set, it is written
// as null; set but empty, it is written as [].
template <class T>
class List {
 public:
  List() = default;
  List(std::initializer_list<T> items) : items_(items), set_(true) {}
  explicit List(std::vector<T> items) : items_(std::move(items)), set_(true) {}
  // An empty list that is written as [].
  static List emptyList() {
    List l;
    l.set_ = true;
    return l;
  }

  bool isNull() const { return !set_; }
  void push_back(T v) {
    set_ = true;
    items_.push_back(std::move(v));
  }
  void markSet() { set_ = true; }
  void clear() { items_.clear(); }
  void reset() {
    items_.clear();
    set_ = false;
  }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const T& operator[](size_t i) const { return items_[i]; }
  T& operator[](size_t i) { return items_[i]; }
  const T& back() const { return items_.back(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  const std::vector<T>& items() const { return items_; }
  std::vector<T>& items() {
    set_ = true;
    return items_;
  }
  bool operator==(const List& o) const { return items_ == o.items_ && set_ == o.set_; }

 private:
  std::vector<T> items_;
  bool set_ = false;
};

class JsonWriter {
 public:
  explicit JsonWriter(bool indent = false) : indent_(indent) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);
  JsonWriter& string(std::string_view s);
  JsonWriter& integer(int64_t v);
  JsonWriter& number(double v);
  JsonWriter& boolean(bool v);
  JsonWriter& null();
  // A JSON value given as text (already valid), compacted or re-indented,
  // with the string escapes of this writer. An empty text is written as null.
  JsonWriter& raw(std::string_view json);

  // Convenience: key followed by a value.
  JsonWriter& field(std::string_view k, std::string_view v) { return key(k).string(v); }
  JsonWriter& field(std::string_view k, const char* v) { return key(k).string(v); }
  JsonWriter& field(std::string_view k, const std::string& v) { return key(k).string(v); }
  JsonWriter& field(std::string_view k, int64_t v) { return key(k).integer(v); }
  JsonWriter& field(std::string_view k, int v) { return key(k).integer(v); }
  JsonWriter& field(std::string_view k, bool v) { return key(k).boolean(v); }
  JsonWriter& stringList(std::string_view k, const List<std::string>& list);
  JsonWriter& intList(std::string_view k, const List<int>& list);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  JsonWriter& endContainer(char close);
  void newline();

  std::string out_;
  bool indent_;
  // One entry per open container: whether it has an element yet.
  std::vector<bool> hasElement_;
  bool afterKey_ = false;
};

// Appends `s` as a JSON string literal: invalid UTF-8 becomes U+FFFD.
void appendJsonString(std::string& out, std::string_view s);

// Appends the JSON value `json` without insignificant white space (indent
// false) or indented by two spaces starting at `depth`; string escapes as
// appendJsonString. The input must be valid JSON.
void appendRawJson(std::string& out, std::string_view json, bool indent, int depth,
                   bool escapeHtml = true);

// Takes the output gathered in `out` (and clears it); false stops the writer.
using JsonSink = std::function<bool(std::string& out)>;

// appendRawJson (escaping "<" ">" "&") for large values written in pieces:
// after each comma, once `out` holds at least `flushAt` bytes, it is handed
// to `flush`. False when `flush` stopped the copy.
bool appendRawJson(std::string& out, std::string_view json, bool indent, int depth, size_t flushAt,
                   const JsonSink& flush);

}  // namespace tov
