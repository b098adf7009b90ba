// The signed release feed: the feed setting, the strict address rules for the
// feed and the package, version order, and the checks a release must pass
// (size and hash form, same host, validity window, Ed25519 signature) before
// anything is downloaded.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json_writer.h"
#include "core/result.h"
#include "core/version.h"

namespace tov::update {

// The version of this program (defined in version.cc, so a test build of
// another version replaces one small object).
std::string_view programVersion();
// Largest program file a release may describe and a download may deliver.
inline constexpr int64_t kMaxPackageBytes = 33554432;
// Largest release notes, in bytes.
inline constexpr size_t kMaxNotesBytes = 3000;
// The feed setting and the updater's result, in the data folder.
inline constexpr std::string_view kFeedFile = "update-feed.json";
inline constexpr std::string_view kResultFile = "update-result.json";

// An address that passed exactHTTPSURL: scheme https, no port, no user
// information, no query, no fragment, a lower-case host and a path.
struct HttpsURL {
  std::string host;
  std::string path;  // as written, beginning with "/"
};

// Parses `text` (trimmed) as a plain HTTPS address under the strict rules.
Result<HttpsURL> exactHTTPSURL(std::string_view text);

// The three parts of a version text such as "1.2.3" (each 0..999, no leading
// zeros, no sign, no white space).
Result<std::array<int, 3>> versionParts(std::string_view text);
// True when `a` is a later version than `b`; false when either is invalid.
bool isNewerVersion(std::string_view a, std::string_view b);

// The signed part of a release and its signature.
struct SignedRelease {
  std::string version;
  std::string notes;
  std::string packageURL;
  std::string packageSHA256;
  int64_t packageBytes = 0;
  std::string issuedAt;
  std::string expiresAt;
  std::string signature;  // standard base64 of the 64-byte signature
};

// Decodes a feed document (one JSON object; unknown keys are ignored).
Result<SignedRelease> decodeSignedRelease(std::string_view json);
// The seven payload keys in their order, as the program's JSON writer writes them.
void writePayload(JsonWriter& w, const SignedRelease& r);
// The bytes the publisher signs: the payload as compact JSON.
std::string signedMessage(const SignedRelease& r);

// Checks `release` as served by `feed` against the 32-byte Ed25519 public
// key `key` at the time `now`; the first failing check is returned.
Error validateRelease(std::string_view feed, std::string_view key, TimePoint now, const SignedRelease& release);

// validateRelease for a program of the version `current` (the release tool
// checks what it signs this way, whatever version it was built as).
Error validateReleaseAgainst(std::string_view current, std::string_view feed, std::string_view key, TimePoint now,
                             const SignedRelease& release);
// True when `release` carries a valid signature of its payload by `key`.
bool signatureValid(std::string_view key, const SignedRelease& release);

// The release public key built into the program (32 bytes).
Result<std::string> releaseKey();
// Replaces the built-in key text (standard base64) in tests; nullopt restores it.
void setReleaseKeyForTest(std::optional<std::string> base64Key);

// Standard base64 with padding.
std::string encodeBase64(std::string_view bytes);
// Strict standard base64 with padding; nullopt when malformed.
std::optional<std::string> decodeBase64(std::string_view text);

// The configured feed address of the data folder `folder`; empty when the
// setting is missing, unreadable or undecodable.
std::string configuredFeed(const std::string& folder);
// Stores `url` (already trimmed and checked; empty clears the setting).
Error saveFeed(const std::string& folder, std::string_view url);
// The state the update screen shows, as one JSON object.
void writeUpdaterState(JsonWriter& w, const std::string& folder);

}  // namespace tov::update
