/*
 * Fetches the signed release document and the package it names, and lets neither through before
 * its checks have passed. Both requests go through getFromHost, which picks the route and streams
 * the answer into a Receiver: one callback judges status and length, the other takes the body
 * piece by piece and can stop it. The feed is then decoded, validated and compared with the
 * highest release accepted so far. The package is hashed while it is written to a temporary file,
 * which gets the staging name last.
 */
#include "update/fetch.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "core/files.h"
#include "core/hash.h"
#include "core/regular_file.h"
#include "core/text.h"
#include "platform/platform.h"
#include "update/https_get.h"
#include "update/state_files.h"

namespace tov::update {
namespace {

// Guards transportOverride(), which tests set while requests may read it.
std::mutex& transportMu() {
  static std::mutex mu;
  return mu;
}
std::optional<TransportForTest>& transportOverride() {
  static std::optional<TransportForTest> t;
  return t;
}

// GET https://<host><path> through the update client: straight to the host,
// through the proxy of the environment, or (in tests) to the test address.
Error getFromHost(const Context& ctx, const HttpsURL& url, const Receiver& receiver, bool* transport) {
  HttpsEndpoint e;
  e.host = url.host;
  e.path = url.path;
  e.connectHost = url.host;
  std::optional<TransportForTest> test;
  {
    // The setting is copied under the lock, so the lock is not held during the request.
    std::lock_guard<std::mutex> lock(transportMu());
    test = transportOverride();
  }
  if (test) {
    e.connectHost = test->address;
    e.connectPort = test->port;
    // Nothing but the given certificates is trusted: a test never passes
    // through a certificate of the machine.
    e.onlyTrustPem = test->caPem;
  } else if (Proxy proxy = proxyFor(url.host, platform::getEnv); !proxy.host.empty()) {
    // Tunnelled (CONNECT): the certificate is still checked end to end.
    e.connectHost = proxy.host;
    e.connectPort = proxy.port;
    e.viaProxy = true;
    if (!proxy.user.empty()) e.proxyAuth = proxy.user + ":" + proxy.password;
  }
  return httpsGet(ctx, e, receiver, transport);
}

// An empty value counts as unset: an empty HTTPS_PROXY still lets https_proxy decide.
std::string firstEnv(const std::function<std::string(const std::string&)>& env, const char* upper,
                     const char* lower) {
  std::string v = env(upper);
  return v.empty() ? env(lower) : v;
}

}  // namespace

Proxy proxyFor(std::string_view host, const std::function<std::string(const std::string&)>& env) {
  // rfind with position 0 can match only at the start, so this is a prefix test.
  if (host == "localhost" || host.rfind("127.", 0) == 0 || host == "[::1]") return {};
  const std::string proxyText = firstEnv(env, "HTTPS_PROXY", "https_proxy");
  std::string_view spec = trimSpace(proxyText);
  if (spec.empty()) return {};
  const std::string noProxy = firstEnv(env, "NO_PROXY", "no_proxy");
  for (std::string_view entry : splitString(noProxy, ",")) {
    entry = trimSpace(entry);
    if (entry.empty()) continue;
    if (entry == "*") return {};
    // Without its leading dot, ".example.org" also exempts example.org itself.
    if (entry.front() == '.') entry.remove_prefix(1);
    // A suffix counts only after a dot. For dl.example.org the entry example.org matches, as the
    // character before it is '.'; ample.org does not, as an 'x' comes before it.
    if (host == entry || (host.size() > entry.size() && host.substr(host.size() - entry.size()) == entry &&
                          host[host.size() - entry.size() - 1] == '.')) {
      return {};
    }
  }
  Proxy p;
  int defaultPort = 80;
  if (size_t scheme = spec.find("://"); scheme != std::string_view::npos) {
    if (spec.substr(0, scheme) == "https") defaultPort = 443;
    spec.remove_prefix(scheme + 3);
  }
  // With no slash, find gives npos and substr keeps the whole text.
  spec = spec.substr(0, spec.find('/'));
  // The last '@' ends the user info, so a password may hold an '@' itself.
  if (size_t at = spec.rfind('@'); at != std::string_view::npos) {
    std::string_view userInfo = spec.substr(0, at);
    size_t colon = userInfo.find(':');
    p.user = std::string(userInfo.substr(0, colon));
    if (colon != std::string_view::npos) p.password = std::string(userInfo.substr(colon + 1));
    spec.remove_prefix(at + 1);
  }
  size_t colon = spec.rfind(':');
  // A ']' after the last colon means the colon belongs to an IPv6 literal: "[::1]" takes the
  // default port, while "[::1]:3128" is split before 3128.
  if (colon != std::string_view::npos && spec.find(']', colon) == std::string_view::npos) {
    p.port = std::atoi(std::string(spec.substr(colon + 1)).c_str());
    spec = spec.substr(0, colon);
  } else {
    p.port = defaultPort;
  }
  // atoi gives 0 for text that is not a number, so such a port means no proxy and a direct
  // connection.
  if (spec.empty() || p.port <= 0 || p.port > 65535) return {};
  p.host = std::string(spec);
  return p;
}

void setTransportForTest(std::optional<TransportForTest> transport) {
  std::lock_guard<std::mutex> lock(transportMu());
  transportOverride() = std::move(transport);
}

Result<SignedRelease> fetchSignedRelease(const Context& ctx, std::string_view feed, const std::string& stateFolder) {
  TOV_ASSIGN_OR_RETURN(HttpsURL url, exactHTTPSURL(feed));
  std::string body;
  bool tooLarge = false;
  Receiver receiver{
      [](int status, std::optional<uint64_t>) -> Error {
        if (status != 200) return errorf("更新情報のHTTPステータス: %d", {status});
        return Error();
      },
      [&](std::string_view bytes, bool* stop) -> Error {
        // Never more than one byte past the limit is kept.
        size_t room = kMaxFeedBytes + 1 - body.size();
        // Keeping one byte over the limit tells a body of exactly 8192 bytes, which is accepted,
        // from a longer one. body never exceeds 8193 bytes, so room cannot wrap below zero.
        body.append(bytes.substr(0, room));
        if (body.size() > kMaxFeedBytes) {
          tooLarge = true;
          *stop = true;
        }
        return Error();
      }};
  bool transport = false;
  if (Error e = getFromHost(ctx, url, receiver, &transport)) {
    // transport separates a failed exchange, which gets the connection prefix, from an error the
    // receiver returned, which already says what was wrong.
    if (transport) return errorf("更新情報へのHTTPS接続に失敗: %w", {e});
    return e;
  }
  // Stopping the body is not an error of the request, so the flag must be looked at before a
  // cut-off document is decoded.
  if (tooLarge) return Error::msg("更新情報のサイズが大きすぎます");
  TOV_ASSIGN_OR_RETURN(SignedRelease release, decodeSignedRelease(body));
  TOV_ASSIGN_OR_RETURN(std::string key, releaseKey());
  Error invalid = validateRelease(feed, key, currentTime(), release);
  // Without a state folder there is no history to compare with, and nothing is remembered.
  if (stateFolder.empty()) {
    if (invalid) return invalid;
    return release;
  }
  const AcceptedRelease known = highestAccepted(stateFolder);
  // The higher of the remembered and the running version; it only fills the replay message.
  const std::string floor =
      isNewerVersion(known.version, programVersion()) ? known.version : std::string(programVersion());
  auto replay = [&] { return errorf("以前に受け入れたv%sより古い更新情報のため、再送として拒否しました", {floor}); };
  // A signed release below the running program is an old document served
  // again, not "nothing to do".
  if (invalid && isNewerVersion(programVersion(), release.version) && signatureValid(key, release)) return replay();
  // A document whose signature does not hold keeps its validation error; calling it a replay would
  // suggest it had once been genuine.
  if (invalid) return invalid;
  if (isNewerVersion(known.version, release.version)) return replay();
  // An accepted version stays tied to one package digest; fetching the same release again passes.
  if (known.version == release.version && known.packageSHA256 != release.packageSHA256) {
    return errorf("以前に受け入れたv%sと内容の異なる更新情報のため拒否しました", {known.version});
  }
  // Remembering comes last, so a refused document cannot raise the floor. If it fails, the fetch
  // fails too.
  TOV_RETURN_IF_ERROR(rememberAccepted(stateFolder, {release.version, release.packageSHA256}));
  return release;
}

Result<StagingCheck> checkStaging(const std::string& stagingPath, const SignedRelease& release) {
  if (!fileExists(stagingPath)) return StagingCheck{};
  StagingCheck check;
  auto size = fileSize(stagingPath);
  if (!isRegularFile(stagingPath)) {
    check.removed = "通常のファイルではありません";
  } else if (!size.ok() || *size != static_cast<uint64_t>(release.packageBytes)) {
    check.removed = "サイズが一致しません";
  } else {
    // A FIFO or a device is refused here without blocking.
    auto bytes = readSmallRegularFile(stagingPath, static_cast<size_t>(kMaxPackageBytes));
    if (bytes.ok() && sha256Hex(*bytes) == release.packageSHA256) {
      check.reusable = true;
      return check;
    }
    // A file that could not be read ends here as well, not only one with another digest.
    check.removed = "SHA-256が一致しません";
  }
  // Reached only when something unusable holds the name; a matching package has returned above.
  if (Error e = removeFile(stagingPath)) return errorf("前回の更新準備ファイルを削除できません: %v", {e});
  return check;
}

Error downloadVerifiedExe(const Context& ctx, std::string_view feed, const std::string& stagingPath,
                          const SignedRelease& release) {
  auto feedURL = exactHTTPSURL(feed);
  auto packageURL = exactHTTPSURL(release.packageURL);
  // The signed package address must name the feed's own host, and this is settled before any
  // connection is made.
  if (!feedURL.ok() || !packageURL.ok() || feedURL->host != packageURL->host) {
    return Error::msg("配布元が一致しません");
  }
  // The download's file, removed on every way out but the final rename.
  std::optional<TempFile> payload;
  Sha256 digest;
  int64_t copied = 0;
  Receiver receiver{
      [&](int status, std::optional<uint64_t> length) -> Error {
        if (status != 200) return errorf("更新ファイルのHTTPステータス: %d", {status});
        // A missing length passes here and is caught by counting the body instead.
        if (length && *length > static_cast<uint64_t>(kMaxPackageBytes)) {
          return Error::msg("更新ファイルが上限を超えます");
        }
        if (length && *length != static_cast<uint64_t>(release.packageBytes)) {
          return Error::msg("更新ファイルのサイズが一致しません");
        }
        // Created only once status and length are accepted, and in the staging folder, so that the
        // final rename stays within one folder.
        auto file = TempFile::create(folderOf(stagingPath), ".tov-payload-");
        if (!file.ok()) return file.error();
        payload.emplace(std::move(*file));
        return Error();
      },
      [&](std::string_view bytes, bool* stop) -> Error {
        // One byte past the signed size is enough to know the size is wrong.
        int64_t room = std::min(release.packageBytes, kMaxPackageBytes) + 1 - copied;
        // With 5000 signed bytes, room starts at 5001: a first block of 16384 is cut to 5001 and
        // the transfer stops, leaving copied at 5001, which the size check refuses.
        if (static_cast<int64_t>(bytes.size()) >= room) {
          bytes = bytes.substr(0, static_cast<size_t>(room));
          *stop = true;
        }
        TOV_RETURN_IF_ERROR(payload->write(bytes));
        // The digest takes the same cut bytes as the file, so the file need not be read back.
        digest.update(bytes);
        copied += static_cast<int64_t>(bytes.size());
        return Error();
      }};
  bool transport = false;
  if (Error e = getFromHost(ctx, *packageURL, receiver, &transport)) {
    if (transport) return errorf("更新ファイルの取得失敗: %w", {e});
    return e;
  }
  // Catches a body that ended early as well as the extra byte.
  if (copied != release.packageBytes || copied > kMaxPackageBytes) {
    return Error::msg("更新ファイルのサイズが一致しません");
  }
  // This compares text, so a digest in other letter case is refused too.
  if (digest.hex() != release.packageSHA256) return Error::msg("更新ファイルのSHA-256が一致しません");
  if (!payload) return Error::msg("更新ファイルのサイズが一致しません");
  // Syncing comes before naming; otherwise a crash could leave the staging name on a file whose
  // bytes had not reached the disk.
  TOV_RETURN_IF_ERROR(payload->sync());
  // The name is taken only when nothing holds it, even against a racing writer.
  if (Error e = payload->commitNew(stagingPath)) {
    if (is(e, kAlreadyExists)) return errorf("前回の更新準備ファイルがあります。上書きしません: %s", {stagingPath});
    return e;
  }
  return Error();
}

}  // namespace tov::update
