// The JSON body of a command route: one small object (at most 4096 bytes),
// read from the unread body a POST route is handed and decoded member by
// member. The one way a route reads a JSON body.
#pragma once

#include <httplib.h>

#include <functional>
#include <string_view>

#include "core/error.h"
#include "core/json_read.h"

namespace tov {

// Largest body of a command route.
inline constexpr size_t kMaxJSONBody = 4096;

// Receives one member of the body object; must consume the value (decode
// or validate it).
using BodyMemberFn = std::function<Error(std::string_view key, json::od::value& v)>;

// Reads `body` (null: no body) and decodes it as one JSON object, or null,
// handing each member to `member`. Bytes past kMaxJSONBody are read and
// dropped, never kept, so the answer still reaches the client; such a body
// fails with "http: request body too large", an empty one with "EOF".
Error readJsonBody(const httplib::ContentReader* body, const BodyMemberFn& member);

}  // namespace tov
