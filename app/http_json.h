// The one way API handlers answer: a compact JSON body with a line break,
// Content-Type "application/json; charset=utf-8" and Cache-Control "no-store".
#pragma once

#include <httplib.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"
#include "core/json_writer.h"

namespace tov {

// Answers with `status` and the JSON held by `w` plus "\n". Replaces earlier
// Content-Type and Cache-Control headers; other headers already set (such as
// Content-Disposition) stay. The writer must hold one complete compact value.
void jsonResponse(httplib::Response& res, int status, JsonWriter&& w);

// The same for JSON text that a JsonWriter produced elsewhere: compact, keys
// in the intended order, "<" ">" "&" escaped. Taken by value so a large body
// is moved, not copied.
void jsonResponse(httplib::Response& res, int status, std::string compactJson);

// Answers {"error": <message>} with `status`: the one error body of the API.
void errResponse(httplib::Response& res, int status, std::string_view message);
inline void errResponse(httplib::Response& res, int status, const Error& err) {
  errResponse(res, status, err.message());
}

// Answers 200 with the JSON form of the result's value (its toJson), or 400
// with its error.
template <class T>
void answerResult(httplib::Response& res, const Result<T>& result) {
  if (!result.ok()) return errResponse(res, 400, result.error());
  JsonWriter w;
  toJson(w, *result);
  jsonResponse(res, 200, std::move(w));
}

// Answers 200 with {"<key>": true}: the answer of a start or stop command.
void answerTrue(httplib::Response& res, std::string_view key);
// The same with several keys, in the given order: {"started":true,"resumed":true}.
void answerTrue(httplib::Response& res, std::initializer_list<std::string_view> keys);

}  // namespace tov
