/*
 * Collects the body in memory up to the limit, then parses it and passes each member on. Size,
 * read failure and blank text are checked in that order, before the parser runs.
 */
#include "app/json_body.h"

#include <string>

namespace tov {

Error readJsonBody(const httplib::ContentReader* body, const BodyMemberFn& member) {
  std::string text;
  bool over = false;
  if (body) {
    bool read = (*body)([&](const char* data, size_t n) {
      // Checked before appending: 4096 bytes in all still pass, 4097 set `over`.
      if (text.size() + n > kMaxJSONBody) over = true;
      if (!over) text.append(data, n);
      return true;
    });
    if (over) return Error::msg("http: request body too large");
    if (!read) return Error::msg("リクエスト本文を読み込めません");
  }
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Error::msg("EOF");
  json::od::parser parser;
  return json::parseText(parser, text, [&](json::od::value& v) {
    return json::forEachField(v, [&](std::string_view key, json::od::value& val) { return member(key, val); });
  });
}

}  // namespace tov
