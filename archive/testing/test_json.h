// A JSON value built in a test, written with the program's JSON writer:
// objects keep the order their members were given in, strings get the
// writer's escapes, so no test escapes JSON by hand.
//
//   obj({{"url", transcriptURL(1)}, {"jpLines", arr({"あ"})}, {"branch", "結果1"}}).str()
//   verbatim("{\"a\": 1}")   // kept byte for byte, for tests of odd spacing
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_writer.h"

namespace tov::testing {

class Json {
 public:
  Json() = default;  // null
  Json(std::nullptr_t) {}
  Json(bool v) : kind_(kText), text_(v ? "true" : "false") {}
  Json(int v) : Json(static_cast<int64_t>(v)) {}
  Json(int64_t v);
  Json(const char* s) : Json(std::string_view(s)) {}
  Json(const std::string& s) : Json(std::string_view(s)) {}
  Json(std::string_view s);
  // A list of texts (`List` null stays null).
  Json(const List<std::string>& list);
  Json(const std::vector<std::string>& list);

  // An already written JSON text, kept exactly as given.
  static Json verbatim(std::string text);
  static Json array(std::vector<Json> items = {});
  static Json object(std::vector<std::pair<std::string, Json>> members = {});

  bool isArray() const { return kind_ == kArray; }
  bool isObject() const { return kind_ == kObject; }
  // Array: appends. Object: sets `key` (in place when present, else last).
  Json& push(Json item);
  Json& set(std::string_view key, Json value);
  // The member `key` of an object, added as `absent` when missing.
  Json& member(std::string_view key, const Json& absent);
  const std::vector<std::pair<std::string, Json>>& members() const { return members_; }

  void appendTo(std::string& out) const;
  // Compact; or indented by two spaces as the program indents (verbatim
  // parts are then re-spaced too).
  std::string str(bool indent = false) const;

 private:
  enum Kind { kNull, kText, kArray, kObject };
  Kind kind_ = kNull;
  std::string text_;  // the written value of a scalar or a verbatim text
  std::vector<Json> items_;
  std::vector<std::pair<std::string, Json>> members_;
};

inline Json arr(std::initializer_list<Json> items = {}) { return Json::array(items); }
inline Json obj(std::initializer_list<std::pair<std::string, Json>> members = {}) { return Json::object(members); }
inline Json verbatim(std::string text) { return Json::verbatim(std::move(text)); }

// The value `toJson(JsonWriter&, value)` writes, e.g. a Record or an Item.
template <class T>
Json written(const T& value) {
  JsonWriter w;
  toJson(w, value);
  return Json::verbatim(w.take());
}

}  // namespace tov::testing
