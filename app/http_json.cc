/*
 * Both builders and the writer overload end in the string overload of jsonResponse, which replaces
 * the two headers, sets the status and appends the line break. The others only fill a JsonWriter
 * and move it along.
 */
#include "app/http_json.h"

namespace tov {

void jsonResponse(httplib::Response& res, int status, JsonWriter&& w) {
  jsonResponse(res, status, w.take());
}

void jsonResponse(httplib::Response& res, int status, std::string compactJson) {
  // Headers is a multimap and set_header adds to it, so without the erase an earlier value would
  // go out beside the new one.
  res.headers.erase("Content-Type");
  res.headers.erase("Cache-Control");
  res.set_header("Content-Type", "application/json; charset=utf-8");
  res.set_header("Cache-Control", "no-store");
  res.status = status;
  res.body = std::move(compactJson);
  res.body += '\n';
}

void errResponse(httplib::Response& res, int status, std::string_view message) {
  JsonWriter w;
  w.beginObject().field("error", message).endObject();
  jsonResponse(res, status, std::move(w));
}

void answerTrue(httplib::Response& res, std::string_view key) {
  answerTrue(res, std::initializer_list<std::string_view>{key});
}

void answerTrue(httplib::Response& res, std::initializer_list<std::string_view> keys) {
  JsonWriter w;
  w.beginObject();
  for (std::string_view key : keys) w.field(key, true);
  w.endObject();
  jsonResponse(res, 200, std::move(w));
}

}  // namespace tov
