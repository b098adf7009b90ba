// Small JSON request bodies of the command routes (at most 4096 bytes),
// decoded member by member.
#pragma once

#include <httplib.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_read.h"

namespace tov {

// Largest body of a command route.
inline constexpr size_t kMaxJSONBody = 4096;

// Receives one member of the body object; must consume the value (decode
// or validate it).
using BodyMemberFn = std::function<Error(std::string_view key, json::od::value& v)>;

// Decodes `body` as one JSON object, or null, handing each member to
// `member`. A body of more than kMaxJSONBody bytes fails with "http: request
// body too large"; an empty body fails with "EOF".
Error decodeJSONBody(std::string_view body, const BodyMemberFn& member);

// The same for the body of a streaming route (`body` null: no body), read
// through the limit: bytes past it are read and dropped, never kept, so the
// answer still reaches the client.
Error readJsonBody(const httplib::ContentReader* body, const BodyMemberFn& member);

}  // namespace tov
