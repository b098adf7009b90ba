#include "app/json_body.h"

namespace tov {

namespace {

Error tooLarge() { return Error::msg("http: request body too large"); }

}  // namespace

Error decodeJSONBody(std::string_view body, const BodyMemberFn& member) {
  if (body.size() > kMaxJSONBody) return tooLarge();
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error::msg("EOF");
  json::od::parser parser;
  return json::parseText(parser, body, [&](json::od::value& v) {
    return json::forEachField(v, [&](std::string_view key, json::od::value& val) { return member(key, val); });
  });
}

Error readJsonBody(const httplib::ContentReader* body, const BodyMemberFn& member) {
  std::string text;
  bool over = false;
  if (body) {
    bool read = (*body)([&](const char* data, size_t n) {
      if (text.size() + n > kMaxJSONBody) over = true;
      if (!over) text.append(data, n);
      return true;
    });
    if (over) return tooLarge();
    if (!read) return Error::msg("リクエスト本文を読み込めません");
  }
  return decodeJSONBody(text, member);
}

}  // namespace tov
