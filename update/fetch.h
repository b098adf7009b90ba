// The HTTPS side of the self-update: the release feed and the download of a
// new program file, both through one strict client (certificate and host name
// verified, no redirects, bounded time and size).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "update/release.h"

namespace tov::update {

// Largest feed document.
inline constexpr size_t kMaxFeedBytes = 8192;

// Where tests send the client instead: every host name connects to
// `address`:`port`, and only the certificates of `caPem` are trusted (not
// the system's). Unset in the program.
struct TransportForTest {
  std::string caPem;
  std::string address = "127.0.0.1";
  int port = 0;
};
void setTransportForTest(std::optional<TransportForTest> transport);

// The proxy an HTTPS request to `host` goes through, from the environment as
// `env` reads it: HTTPS_PROXY (or https_proxy) unless NO_PROXY (or no_proxy)
// names the host, one of its parent domains, or "*". Loopback hosts never use
// one. Empty host: no proxy.
struct Proxy {
  std::string host;
  int port = 0;
  std::string user, password;
};
Proxy proxyFor(std::string_view host, const std::function<std::string(const std::string&)>& env);

// Fetches the feed at `feed`, decodes it and checks it with the built-in
// release key at the current time. With a `stateFolder` (the data folder),
// a validly signed release older than one accepted before (or than this
// program), or of an accepted version with another package, is refused as
// a replay; an accepted release becomes the highest one remembered there.
Result<SignedRelease> fetchSignedRelease(const Context& ctx, std::string_view feed,
                                         const std::string& stateFolder = "");

// What lies under the staging name before a download: nothing, the very
// package of `release` (reusable: size and SHA-256 match), or something else,
// which is removed (`removed` says what it was). A stale file that cannot be
// removed is an error naming it.
struct StagingCheck {
  bool reusable = false;
  std::string removed;
};
Result<StagingCheck> checkStaging(const std::string& stagingPath, const SignedRelease& release);

// Downloads the package of `release` (from the host of `feed`) into a
// ".tov-payload-*.tmp" file beside `stagingPath`, checks its size and SHA-256,
// and only then gives it the name `stagingPath`, which is never overwritten.
// The temporary file is gone afterwards whatever happened.
Error downloadVerifiedExe(const Context& ctx, std::string_view feed, const std::string& stagingPath,
                          const SignedRelease& release);

}  // namespace tov::update
