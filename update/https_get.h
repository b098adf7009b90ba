// The update client's one request: GET over verified HTTPS under one
// deadline that covers name lookup, connect, the proxy tunnel, the TLS
// handshake, the response header and the body. The header is bounded, the
// server certificate must be trusted and name the host in its subject
// alternative names (the common name is never consulted), and redirects are
// refused. Failures of the connection come back in Japanese saying which.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"

namespace tov::update {

// Each request ends after this long at the latest.
inline constexpr std::chrono::seconds kRequestLimit{45};
// Largest response header (status line and fields).
inline constexpr size_t kMaxResponseHeader = 16384;

// Where a request goes and what it trusts besides the system's certificates.
struct HttpsEndpoint {
  std::string host;          // the URL's host: certificate name and Host header
  std::string path;          // beginning with "/"
  std::string connectHost;   // where to connect (host, a proxy, or a test address)
  int connectPort = 443;
  bool viaProxy = false;     // tunnel with CONNECT host:443 through connectHost
  std::string proxyAuth;     // "user:password" for the proxy; empty: none
  // When set, only these certificates (PEM) are trusted, not the system's (tests).
  std::optional<std::string> onlyTrustPem;
};

// What the caller does with the answer: sees the status and declared length
// first, then the body piece by piece. An error from either ends the request
// and is returned as it is; `stop` ends it without an error.
struct Receiver {
  std::function<Error(int status, std::optional<uint64_t> length)> onResponse;
  std::function<Error(std::string_view bytes, bool* stop)> onData;
};

// Runs the request under `parent` and kRequestLimit (or the test limit). A
// failure of the connection itself comes back with *transport set.
Error httpsGet(const Context& parent, const HttpsEndpoint& endpoint, const Receiver& receiver, bool* transport);

// Replaces kRequestLimit in tests; nullopt restores it.
void setRequestLimitForTest(std::optional<std::chrono::milliseconds> limit);

}  // namespace tov::update
