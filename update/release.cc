/*
 * Decides whether a published release may be installed, and keeps the update feed's setting on
 * disk. decodeSignedRelease only reads the JSON fields; validateRelease then checks version, size,
 * digest form, URLs, dates and finally the signature, so a decoded release must pass it before
 * use. The signature is checked over a message that writePayload rebuilds from the decoded fields,
 * not over the received text. The strict parsers for URLs, versions and base64 refuse variant
 * spellings instead of normalizing them. configuredFeed, saveFeed and writeUpdaterState handle the
 * small state files in the program's folder.
 */
#include "update/release.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "core/files.h"
#include "core/json_read.h"
#include "core/regular_file.h"
#include "core/text.h"

#ifndef TOLVANE_RELEASE_KEY
#error "TOLVANE_RELEASE_KEY must be defined by the build"
#endif

namespace tov::update {
namespace {

// Two levels of refusal: this one for text that is not a plain HTTPS URL, the next for a plain
// HTTPS URL in a form the updater does not accept.
constexpr std::string_view kPlainHTTPS = "更新URLは通常のHTTPS URL（ポート・認証情報なし）だけ指定できます";
constexpr std::string_view kUnsafeForm = "更新URLの形式が安全条件を満たしません";
// The feed setting and the updater's result are small; larger files are not ours.
constexpr size_t kMaxStateFile = 8192;

// nullopt selects the key built into the program. As a function-local static it is constructed on
// first use.
std::optional<std::string>& releaseKeyOverride() {
  static std::optional<std::string> key;
  return key;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Percent escapes in `s` are all complete ("%" and two hex digits).
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the text: "%4" fails because index 2 is already past its end,
    // while "%41" passes.
    if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// The host must not be empty, since front() is read at once; exactHTTPSURL tests that first. For a
// bracketed literal only the characters are checked, not whether they form a valid address.
bool validHostChars(std::string_view host) {
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2)) {
      if (!isHexDigit(c) && c != ':' && c != '.') return false;
    }
    return true;
  }
  for (char c : host) {
    if (!isAlpha(c) && !isDigit(c) && c != '.' && c != '-') return false;
  }
  return true;
}

}  // namespace

Result<HttpsURL> exactHTTPSURL(std::string_view text) {
  const Error plain = Error::msg(std::string(kPlainHTTPS));
  std::string_view s = trimSpace(text);
  for (unsigned char c : s) {
    // Covers blanks and control characters inside the URL, so neither part can carry a line break
    // into an HTTP request.
    if (c <= 0x20 || c == 0x7f) return plain;
  }
  if (s.find('#') != std::string_view::npos) return plain;
  size_t colon = s.find(':');
  // The comparison is case-sensitive, so "HTTPS" is refused too.
  if (colon == std::string_view::npos || s.substr(0, colon) != "https") return plain;
  std::string_view rest = s.substr(colon + 1);
  // "https:host/path" has no authority: an opaque address.
  if (rest.substr(0, 2) != "//") return plain;
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return plain;
  std::string_view host = authority;
  // The colons inside a bracketed literal belong to the address, so only text after "]" can be a
  // port. In other hosts any colon means a port, even an empty one.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return plain;
    if (close + 1 < host.size()) return plain;  // a port after the literal
  } else if (host.find(':') != std::string_view::npos) {
    return plain;
  }
  if (host.empty() || !validHostChars(host)) return plain;
  size_t q = tail.find('?');
  std::string_view path = tail.substr(0, q);
  if (!validEscapes(tail)) return plain;

  for (char c : host) {
    // Upper case is refused rather than folded, so hosts can later be compared as plain strings.
    if (c >= 'A' && c <= 'Z') return Error::msg(std::string(kUnsafeForm));
  }
  if (q != std::string_view::npos || path.empty() || path.front() != '/') return Error::msg(std::string(kUnsafeForm));
  return HttpsURL{std::string(host), std::string(path)};
}

// Accepts exactly three dot-separated numbers of one to three digits, without leading zeros:
// "1.20.3" gives {1, 20, 3}, while "1.2", "1.02.3" and "1.2.3-beta" are refused.
Result<std::array<int, 3>> versionParts(std::string_view text) {
  if (text.empty() || trimSpace(text).size() != text.size()) return Error::msg("空のバージョン");
  const Error bad = Error::msg("バージョン形式が不正です");
  std::array<int, 3> parts{};
  size_t i = 0;
  for (int p = 0; p < 3; ++p) {
    if (p > 0) {
      if (i >= text.size() || text[i] != '.') return bad;
      ++i;
    }
    // The digit loop reads at most four digits. That is enough to notice a number that is too
    // long, and `value` cannot overflow on a long run of digits.
    size_t start = i;
    int value = 0;
    while (i < text.size() && isDigit(text[i]) && i - start < 4) value = value * 10 + (text[i++] - '0');
    size_t digits = i - start;
    if (digits == 0 || digits > 3 || (digits > 1 && text[start] == '0')) return bad;
    parts[p] = value;
  }
  if (i != text.size()) return bad;
  return parts;
}

// Compares numerically from left to right, so 1.10.0 is newer than 1.9.9. If either text is not a
// valid version the answer is false, which blocks the update.
bool isNewerVersion(std::string_view a, std::string_view b) {
  auto pa = versionParts(a);
  auto pb = versionParts(b);
  if (!pa.ok() || !pb.ok()) return false;
  return *pa > *pb;
}

// Does no checking beyond reading the fields. Nothing in the result may be relied on until
// validateRelease has accepted it.
Result<SignedRelease> decodeSignedRelease(std::string_view json) {
  Bytes text(json);
  TOV_ASSIGN_OR_RETURN(json::RawMap root, json::parseRawObject(text));
  SignedRelease r;
  TOV_RETURN_IF_ERROR(json::readField(root, "version", &r.version));
  TOV_RETURN_IF_ERROR(json::readField(root, "notes", &r.notes));
  TOV_RETURN_IF_ERROR(json::readField(root, "packageURL", &r.packageURL));
  TOV_RETURN_IF_ERROR(json::readField(root, "packageSHA256", &r.packageSHA256));
  TOV_RETURN_IF_ERROR(json::readField(root, "packageBytes", &r.packageBytes));
  TOV_RETURN_IF_ERROR(json::readField(root, "issuedAt", &r.issuedAt));
  TOV_RETURN_IF_ERROR(json::readField(root, "expiresAt", &r.expiresAt));
  TOV_RETURN_IF_ERROR(json::readField(root, "signature", &r.signature));
  return r;
}

// These names, their order and the writer's encoding are the signed bytes. Changing any of them
// makes existing signatures fail. The signature itself is left out because it cannot cover itself.
void writePayload(JsonWriter& w, const SignedRelease& r) {
  w.beginObject()
      .field("version", r.version)
      .field("notes", r.notes)
      .field("packageURL", r.packageURL)
      .field("packageSHA256", r.packageSHA256)
      .field("packageBytes", r.packageBytes)
      .field("issuedAt", r.issuedAt)
      .field("expiresAt", r.expiresAt)
      .endObject();
}

std::string signedMessage(const SignedRelease& r) {
  JsonWriter w;
  writePayload(w, r);
  return w.take();
}

std::string encodeBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes are packed into 24 bits and cut into four groups of six. Missing bytes count as
    // zero and their characters become "=": the single byte "M" (0x4D) gives groups 19 and 16,
    // hence "TQ==".
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Strict inverse of encodeBase64: no white space, no missing padding, no URL-safe alphabet. Empty
// text decodes to an empty string, so callers must check the length they need.
std::optional<std::string> decodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding is accepted only in the last two places of the last group. Elsewhere "=" has no
      // value and is refused below.
      if (c == '=' && last && k >= 2) {
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Bits that padding leaves over must be zero, so each text has one decoding.
    if ((pad == 1 && (v[2] & 0x3)) || (pad == 2 && (v[1] & 0xf))) return std::nullopt;
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

// Returns the 32 raw bytes of an Ed25519 public key. An override goes through the same decoding
// and length check as the built-in key.
Result<std::string> releaseKey() {
  const std::string text = releaseKeyOverride() ? *releaseKeyOverride() : std::string(TOLVANE_RELEASE_KEY);
  auto key = decodeBase64(text);
  if (!key || key->size() != 32) return Error::msg("公開鍵を読み込めません");
  return *key;
}

void setReleaseKeyForTest(std::optional<std::string> base64Key) { releaseKeyOverride() = std::move(base64Key); }

namespace {

// Every failure, including one while setting up OpenSSL, reads as "not verified".
bool verifyEd25519(std::string_view key, std::string_view message, std::string_view signature) {
  if (key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 hashes internally, so the digest argument must be null and the message is verified in
  // a single call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

Error validateRelease(std::string_view feed, std::string_view key, TimePoint now, const SignedRelease& r) {
  return validateReleaseAgainst(programVersion(), feed, key, now, r);
}

// Checks run in order and the first failure is returned. The signature comes last, so success
// means that the very fields checked above are the ones signed.
Error validateReleaseAgainst(std::string_view current, std::string_view feed, std::string_view key, TimePoint now,
                             const SignedRelease& r) {
  // Reports a malformed version as such. isNewerVersion alone would only answer false and lead to
  // the "not newer" message.
  TOV_RETURN_IF_ERROR(versionParts(r.version).error());
  if (!isNewerVersion(r.version, current)) return Error::msg("現在より新しいバージョンではありません");
  if (r.packageBytes < 1 || r.packageBytes > kMaxPackageBytes) return Error::msg("更新ファイルのサイズが不正です");
  if (r.notes.size() > kMaxNotesBytes) return Error::msg("更新内容が長すぎます");
  if (r.packageSHA256.size() != 64) return Error::msg("SHA-256形式が不正です");
  for (size_t i = 0; i < r.packageSHA256.size(); ++i) {
    if (!isHexDigit(r.packageSHA256[i])) {
      return errorf("SHA-256に16進数でない文字があります: 位置%d", {static_cast<int64_t>(i)});
    }
  }
  TOV_ASSIGN_OR_RETURN(HttpsURL feedURL, exactHTTPSURL(feed));
  TOV_ASSIGN_OR_RETURN(HttpsURL packageURL, exactHTTPSURL(r.packageURL));
  // An exact comparison is enough here, because exactHTTPSURL has already refused upper case and
  // ports.
  if (feedURL.host != packageURL.host) return Error::msg("更新ファイルは更新情報と同じ配布元に限定します");
  auto issued = parseTime(r.issuedAt);
  if (!issued) return Error::msg("発行日時が不正です");
  auto expires = parseTime(r.expiresAt);
  if (!expires) return Error::msg("有効期限が不正です");
  using std::chrono::hours;
  // The issue time may lie up to 24 hours ahead, which allows for a slow local clock: a release
  // issued on the 10th at 00:00 is accepted from the 9th at 00:00. The expiry instant itself is
  // already too late, and the whole period may not exceed 30 days (720 hours).
  if (now < *issued - hours(24) || !(now < *expires) || *expires < *issued || *expires - *issued > hours(24 * 30)) {
    return Error::msg("更新情報が未発行・期限切れ・長すぎる有効期間です");
  }
  if (!signatureValid(key, r)) return Error::msg("更新情報のEd25519署名を検証できません");
  return Error();
}

// A signature that is not valid base64 is simply invalid, with no separate error. The key is
// expected as raw bytes, as releaseKey returns it.
bool signatureValid(std::string_view key, const SignedRelease& r) {
  auto signature = decodeBase64(r.signature);
  return signature && verifyEd25519(key, signedMessage(r), *signature);
}

// A missing, oversized or malformed setting gives an empty string, which writeUpdaterState reports
// as not configured. The URL is returned as stored.
std::string configuredFeed(const std::string& folder) {
  auto text = readSmallRegularFile(joinPath(folder, kFeedFile), kMaxStateFile);
  if (!text.ok()) return "";
  Bytes bytes(*text);
  auto root = json::parseRawObject(bytes);
  if (!root.ok()) return "";
  std::string url;
  if (json::readField(*root, "url", &url)) return "";
  return url;
}

// Writes the same "url" field that configuredFeed reads, so the two must change together.
Error saveFeed(const std::string& folder, std::string_view url) {
  JsonWriter w;
  w.beginObject().field("url", url).endObject();
  return atomicFile(joinPath(folder, kFeedFile), w.str());
}

void writeUpdaterState(JsonWriter& w, const std::string& folder) {
  const std::string feed = configuredFeed(folder);
  w.beginObject()
      .field("currentVersion", programVersion())
      .field("feedURL", feed)
      .field("configured", !feed.empty())
      .field("windowsSupported", true);
  auto result = readSmallRegularFile(joinPath(folder, kResultFile), kMaxStateFile - 1);
  if (result.ok()) {
    // Re-encoded compact so the answer stays one line of the program's JSON.
    auto compact = json::compactJSON(*result);
    // An absent, unreadable or malformed result leaves "lastResult" out. The text is inserted raw,
    // so it must have parsed as JSON first or it would break the surrounding object.
    if (compact.ok()) w.key("lastResult").raw(*compact);
  }
  w.endObject();
}

}  // namespace tov::update
