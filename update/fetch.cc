#include "update/fetch.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "core/files.h"
#include "core/hash.h"
#include "core/text.h"
#include "platform/platform.h"

namespace tov::update {
namespace {

// Each request of the update client ends after this long at the latest.
constexpr std::chrono::seconds kRequestLimit{45};

std::mutex& transportMu() {
  static std::mutex mu;
  return mu;
}
std::optional<TransportForTest>& transportOverride() {
  static std::optional<TransportForTest> t;
  return t;
}

X509_STORE* storeFromPem(const std::string& pem) {
  X509_STORE* store = X509_STORE_new();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  BIO_free(bio);
  return store;
}

// What the caller does with the answer: sees the status and declared length
// first, then the body piece by piece. An error from either ends the request
// and is returned as it is; `stop` ends it without an error.
struct Receiver {
  std::function<Error(int status, std::optional<uint64_t> length)> onResponse;
  std::function<Error(std::string_view bytes, bool* stop)> onData;
};

// GET https://<host><path> through the update client. A failure of the
// connection itself (TLS, timeout, a refused redirect, cancellation) comes
// back with *transport set.
Error httpsGet(const Context& parent, const HttpsURL& url, const Receiver& receiver, bool* transport) {
  *transport = false;
  const Context ctx = Context::withTimeout(parent, kRequestLimit);
  std::optional<TransportForTest> test;
  {
    std::lock_guard<std::mutex> lock(transportMu());
    test = transportOverride();
  }
  std::string host = url.host;
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  httplib::SSLClient client(host, test ? test->port : 443);
  client.enable_server_certificate_verification(true);
  client.set_follow_location(false);
  client.set_keep_alive(false);
  if (test) {
    client.set_hostname_addr_map({{host, test->address}});
    client.set_ca_cert_store(storeFromPem(test->caPem));
  } else if (Proxy proxy = proxyFor(url.host, platform::getEnv); !proxy.host.empty()) {
    // Tunnelled (CONNECT): the certificate is still checked end to end.
    client.set_proxy(proxy.host, proxy.port);
    if (!proxy.user.empty()) client.set_proxy_basic_auth(proxy.user, proxy.password);
  }
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(*ctx.deadline() - Context::Clock::now());
  left = std::max(left, std::chrono::microseconds(1));
  client.set_connection_timeout(left);
  client.set_read_timeout(left);
  client.set_write_timeout(left);

  Error own;     // the receiver's error
  Error broken;  // the transport's error noticed by us
  bool stopped = false;
  auto alive = [&] {
    if (Error e = ctx.err()) {
      broken = e;
      return false;
    }
    return true;
  };
  httplib::Headers headers{{"Accept", "application/json"}};
  auto res = client.Get(
      url.path, headers,
      [&](const httplib::Response& r) {
        if (!alive()) return false;
        if (r.status >= 300 && r.status < 400 && r.has_header("Location")) {
          broken = Error::msg("更新URLのリダイレクトは拒否されました");
          return false;
        }
        std::optional<uint64_t> length;
        if (r.has_header("Content-Length")) {
          length = std::strtoull(r.get_header_value("Content-Length").c_str(), nullptr, 10);
        }
        own = receiver.onResponse(r.status, length);
        return own.ok();
      },
      [&](const char* data, size_t size) {
        if (!alive()) return false;
        own = receiver.onData(std::string_view(data, size), &stopped);
        return own.ok() && !stopped;
      });
  if (own) return own;
  if (broken) {
    *transport = true;
    return broken;
  }
  if (stopped) return Error();
  if (!res) {
    *transport = true;
    return Error::msg(httplib::to_string(res.error()));
  }
  return Error();
}

std::string firstEnv(const std::function<std::string(const std::string&)>& env, const char* upper,
                     const char* lower) {
  std::string v = env(upper);
  return v.empty() ? env(lower) : v;
}

}  // namespace

Proxy proxyFor(std::string_view host, const std::function<std::string(const std::string&)>& env) {
  if (host == "localhost" || host.rfind("127.", 0) == 0 || host == "[::1]") return {};
  const std::string proxyText = firstEnv(env, "HTTPS_PROXY", "https_proxy");
  std::string_view spec = trimSpace(proxyText);
  if (spec.empty()) return {};
  const std::string noProxy = firstEnv(env, "NO_PROXY", "no_proxy");
  for (std::string_view entry : splitString(noProxy, ",")) {
    entry = trimSpace(entry);
    if (entry.empty()) continue;
    if (entry == "*") return {};
    if (entry.front() == '.') entry.remove_prefix(1);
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
  spec = spec.substr(0, spec.find('/'));
  if (size_t at = spec.rfind('@'); at != std::string_view::npos) {
    std::string_view userInfo = spec.substr(0, at);
    size_t colon = userInfo.find(':');
    p.user = std::string(userInfo.substr(0, colon));
    if (colon != std::string_view::npos) p.password = std::string(userInfo.substr(colon + 1));
    spec.remove_prefix(at + 1);
  }
  size_t colon = spec.rfind(':');
  if (colon != std::string_view::npos && spec.find(']', colon) == std::string_view::npos) {
    p.port = std::atoi(std::string(spec.substr(colon + 1)).c_str());
    spec = spec.substr(0, colon);
  } else {
    p.port = defaultPort;
  }
  if (spec.empty() || p.port <= 0 || p.port > 65535) return {};
  p.host = std::string(spec);
  return p;
}

void setTransportForTest(std::optional<TransportForTest> transport) {
  std::lock_guard<std::mutex> lock(transportMu());
  transportOverride() = std::move(transport);
}

Result<SignedRelease> fetchSignedRelease(const Context& ctx, std::string_view feed) {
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
        body.append(bytes.substr(0, room));
        if (body.size() > kMaxFeedBytes) {
          tooLarge = true;
          *stop = true;
        }
        return Error();
      }};
  bool transport = false;
  if (Error e = httpsGet(ctx, url, receiver, &transport)) {
    if (transport) return errorf("更新情報へのHTTPS接続に失敗: %w", {e});
    return e;
  }
  if (tooLarge) return Error::msg("更新情報のサイズが大きすぎます");
  TOV_ASSIGN_OR_RETURN(SignedRelease release, decodeSignedRelease(body));
  TOV_ASSIGN_OR_RETURN(std::string key, releaseKey());
  TOV_RETURN_IF_ERROR(validateRelease(feed, key, currentTime(), release));
  return release;
}

Error downloadVerifiedExe(const Context& ctx, std::string_view feed, const std::string& stagingPath,
                          const SignedRelease& release) {
  auto feedURL = exactHTTPSURL(feed);
  auto packageURL = exactHTTPSURL(release.packageURL);
  if (!feedURL.ok() || !packageURL.ok() || feedURL->host != packageURL->host) {
    return Error::msg("配布元が一致しません");
  }
  // Removed on every path out unless it got the staging name.
  std::optional<TempFile> payload;
  Sha256 digest;
  int64_t copied = 0;
  Receiver receiver{
      [&](int status, std::optional<uint64_t> length) -> Error {
        if (status != 200) return errorf("更新ファイルのHTTPステータス: %d", {status});
        if (length && *length > static_cast<uint64_t>(kMaxPackageBytes)) {
          return Error::msg("更新ファイルが上限を超えます");
        }
        auto file = TempFile::create(folderOf(stagingPath), ".tov-payload-");
        if (!file.ok()) return file.error();
        payload.emplace(std::move(file).value());
        return Error();
      },
      [&](std::string_view bytes, bool* stop) -> Error {
        // One byte past the limit is enough to know the size is wrong.
        int64_t room = kMaxPackageBytes + 1 - copied;
        if (static_cast<int64_t>(bytes.size()) >= room) {
          bytes = bytes.substr(0, static_cast<size_t>(room));
          *stop = true;
        }
        TOV_RETURN_IF_ERROR(payload->write(bytes));
        digest.update(bytes);
        copied += static_cast<int64_t>(bytes.size());
        return Error();
      }};
  bool transport = false;
  if (Error e = httpsGet(ctx, *packageURL, receiver, &transport)) {
    if (transport) return errorf("更新ファイルの取得失敗: %w", {e});
    return e;
  }
  if (copied != release.packageBytes || copied > kMaxPackageBytes) {
    return Error::msg("更新ファイルのサイズが一致しません");
  }
  if (digest.hex() != release.packageSHA256) return Error::msg("更新ファイルのSHA-256が一致しません");
  if (!payload) return Error::msg("更新ファイルのサイズが一致しません");
  TOV_RETURN_IF_ERROR(payload->sync());
  if (fileExists(stagingPath)) return Error::msg("前回の更新準備ファイルがあります。上書きしません");
  // The name is taken only when nothing holds it, even against a racing writer.
  if (Error e = payload->commitNew(stagingPath)) {
    if (is(e, kAlreadyExists)) return Error::msg("前回の更新準備ファイルがあります。上書きしません");
    return e;
  }
  return Error();
}

}  // namespace tov::update
