/*
 * Holds a JSON value as finished text or as a tree of arrays and objects, and writes the tree by
 * recursion. Numbers and strings are rendered when constructed, so appendTo adds just the
 * brackets, commas and escaped keys around them. Indented output is the compact text passed once
 * more through JsonWriter.
 */
#include "archive/testing/test_json.h"

namespace tov::testing {

Json::Json(int64_t v) : kind_(kText) {
  JsonWriter w;
  w.integer(v);
  text_ = w.take();
}

Json::Json(std::string_view s) : kind_(kText) {
  JsonWriter w;
  w.string(s);
  text_ = w.take();
}

Json::Json(const List<std::string>& list) {
  // A null list keeps the default kind_ and is written as null, while an empty one is written as
  // [].
  if (list.isNull()) return;
  kind_ = kArray;
  for (const std::string& s : list) items_.emplace_back(s);
}

Json::Json(const std::vector<std::string>& list) : kind_(kArray) {
  for (const std::string& s : list) items_.emplace_back(s);
}

Json Json::verbatim(std::string text) {
  Json j;
  j.kind_ = kText;
  j.text_ = std::move(text);
  return j;
}

Json Json::array(std::vector<Json> items) {
  Json j;
  j.kind_ = kArray;
  j.items_ = std::move(items);
  return j;
}

Json Json::object(std::vector<std::pair<std::string, Json>> members) {
  Json j;
  j.kind_ = kObject;
  j.members_ = std::move(members);
  return j;
}

Json& Json::push(Json item) {
  if (kind_ != kArray) *this = array();
  items_.push_back(std::move(item));
  return *this;
}

Json& Json::set(std::string_view key, Json value) {
  // Assigning through the reference keeps a present key in its position; a new key first gets a
  // null slot at the end.
  member(key, Json()) = std::move(value);
  return *this;
}

Json& Json::member(std::string_view key, const Json& absent) {
  // A value of another kind becomes an empty object, and its text or items are dropped.
  if (kind_ != kObject) *this = object();
  for (auto& [k, v] : members_) {
    if (k == key) return v;
  }
  members_.emplace_back(std::string(key), absent);
  // This reference points into members_ and may dangle once another member is added.
  return members_.back().second;
}

void Json::appendTo(std::string& out) const {
  switch (kind_) {
    case kNull:
      out += "null";
      return;
    case kText:
      out += text_;
      return;
    case kArray:
      out += '[';
      for (size_t i = 0; i < items_.size(); ++i) {
        if (i) out += ',';
        items_[i].appendTo(out);
      }
      out += ']';
      return;
    case kObject:
      out += '{';
      for (size_t i = 0; i < members_.size(); ++i) {
        if (i) out += ',';
        appendJsonString(out, members_[i].first);
        out += ':';
        members_[i].second.appendTo(out);
      }
      out += '}';
      return;
  }
}

std::string Json::str(bool indent) const {
  std::string out;
  appendTo(out);
  if (!indent) return out;
  JsonWriter w(/*indent=*/true);
  w.raw(out);
  return w.take();
}

}  // namespace tov::testing
