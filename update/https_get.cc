/*
 * Performs one HTTPS GET and streams the answer to a callback, under a single deadline. httpsGet
 * drives a Connection in a fixed order: connect, the optional proxy tunnel while the socket still
 * carries plain bytes, the TLS handshake, then request, header and body. The socket calls are
 * non-blocking, and each one that would block goes through waitFor and stepWait, which watch both
 * the caller's context and the deadline. readHeader returns the header and passes on the body
 * bytes read along with it, parseHead decides how the body is framed, and readBody delivers it.
 * Failures of the connection or of the HTTP framing set *transport, while the receiver's own
 * errors leave it false.
 */
#include "update/https_get.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/socket.h"
#include "core/text.h"
#include "update/release.h"
#include "update/system_roots.h"

namespace tov::update {
namespace {

using Clock = std::chrono::steady_clock;

// Zero means no override. httpsGet loads it once at its start, so a change affects only later
// requests.
std::atomic<int64_t> testLimitMs{0};

Error timedOut() { return Error::msg("時間切れです（応答が制限時間内に完了しませんでした）"); }

// What the certificate check said, in the operator's words.
Error certificateError(long verify) {
  // Only failures an operator can tell apart get their own text. The different ways a chain can
  // fail to reach a trusted root share one message, and the default keeps the numeric code so that
  // rarer causes stay traceable.
  switch (verify) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return Error::msg("証明書のホスト名が一致しません");
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return Error::msg("証明書の有効期限が切れています");
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return Error::msg("証明書の有効期間がまだ始まっていません");
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return Error::msg("信頼されていない証明書です");
    default:
      return errorf("証明書を検証できません（検証コード%d）", {verify});
  }
}

// One connection under one deadline. Every wait polls in short steps so a
// canceled context ends it as well.
class Connection {
 public:
  // Keeps a reference to the context, not a copy, so the context must outlive the connection. The
  // deadline is an absolute time, so time spent in one phase is gone for the next.
  Connection(const Context& ctx, Clock::time_point deadline) : ctx_(ctx), deadline_(deadline) {}
  // SSL_set_fd leaves ownership of the socket with this class, so it is closed here, after the TLS
  // objects that use it. Early error returns elsewhere rely on this cleanup.
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
    if (sslCtx_) SSL_CTX_free(sslCtx_);
    if (open_) net::closeSocket(fd_);
  }

  // Tries the resolved addresses in order until one accepts. Refused addresses are closed and
  // skipped, and the error of the last one tried is reported. A timeout or cancellation ends the
  // loop at once, because the deadline is shared by all addresses.
  Error connect(const std::string& host, int port) {
    TOV_RETURN_IF_ERROR(lookUp(host, port));
    Error last = errorf("接続できません: %s", {host});
    for (const net::Address& addr : addrs_) {
      auto started = net::startConnectTo(addr);
      if (!started.ok()) continue;
      // Recorded before the wait, so that the destructor closes the socket if waitFor returns an
      // error.
      fd_ = *started;
      open_ = true;
      TOV_RETURN_IF_ERROR(waitFor(net::kWritable));
      // Writable only means that the attempt has finished. Whether it succeeded has to be asked
      // separately.
      const int soErr = net::connectResult(fd_);
      if (soErr == 0) return Error();
      last = errorf("接続できません: %s: %s", {host, net::socketError("connect", "", soErr).message()});
      net::closeSocket(fd_);
      open_ = false;
    }
    return last;
  }

  // Plain bytes, before TLS (the proxy's CONNECT).
  Error sendPlain(std::string_view bytes) {
    // A send may take only part of the bytes. The sent part is dropped from the view and the loop
    // goes on with the rest.
    while (!bytes.empty()) {
      std::ptrdiff_t n = net::sendSome(fd_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && net::isWouldBlock(net::lastError())) {
        TOV_RETURN_IF_ERROR(waitFor(net::kWritable));
      } else {
        return Error::msg("接続が切れました");
      }
    }
    return Error();
  }
  // Up to `max` plain bytes; 0 at the end of the stream.
  Result<size_t> readPlain(char* buf, size_t max) {
    for (;;) {
      std::ptrdiff_t n = net::receiveSome(fd_, buf, max);
      if (n >= 0) return static_cast<size_t>(n);
      if (!net::isWouldBlock(net::lastError())) return Error::msg("接続が切れました");
      TOV_RETURN_IF_ERROR(waitFor(net::kReadable));
    }
  }

  // Builds the trust store, sets the expected name and then runs the handshake. It needs a
  // connected socket, with any proxy reply fully consumed. Name and trust must be set before
  // SSL_connect, since verification happens inside it.
  Error startTls(const std::string& host, const std::optional<std::string>& onlyTrustPem) {
    sslCtx_ = SSL_CTX_new(TLS_client_method());
    if (!sslCtx_) return Error::msg("TLSを準備できません");
    SSL_CTX_set_min_proto_version(sslCtx_, TLS1_2_VERSION);
    // With SSL_VERIFY_PEER a client aborts the handshake when the chain or the name fails, so no
    // request is sent to an unverified server.
    SSL_CTX_set_verify(sslCtx_, SSL_VERIFY_PEER, nullptr);
    if (!onlyTrustPem) {
      trustSystemRoots(sslCtx_);
    } else {
      X509_STORE* store = SSL_CTX_get_cert_store(sslCtx_);
      BIO* bio = BIO_new_mem_buf(onlyTrustPem->data(), static_cast<int>(onlyTrustPem->size()));
      // Reads certificates until none is left. The store takes its own reference, hence the
      // X509_free. If the text holds no certificate the store stays empty and verification fails.
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
      }
      BIO_free(bio);
      // The loop ends by failing to find another PEM block, which leaves an entry in OpenSSL's
      // error queue.
      ERR_clear_error();
    }
    ssl_ = SSL_new(sslCtx_);
    if (!ssl_) return Error::msg("TLSを準備できません");
    // The name is checked by the chain verification itself, in the subject
    // alternative names only.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    std::string bare = host;
    // An IPv6 literal is written in brackets in a URL but not in a certificate or a lookup:
    // "[::1]" becomes "::1".
    if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
    const bool literal = net::isAddressLiteral(bare);
    // An address must match an IP entry of the certificate and a name must match a DNS entry, so
    // each has its own setter.
    if (literal ? X509_VERIFY_PARAM_set1_ip_asc(param, bare.c_str()) != 1
                : X509_VERIFY_PARAM_set1_host(param, bare.c_str(), bare.size()) != 1) {
      return Error::msg("TLSを準備できません");
    }
    // Server name indication carries DNS names only, so it is left out for address literals.
    if (!literal) SSL_set_tlsext_host_name(ssl_, bare.c_str());
    // OpenSSL takes a Windows socket in an int as well.
    SSL_set_fd(ssl_, static_cast<int>(fd_));
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so a stale entry would make a plain
      // "want read" look like a failure. The same clearing precedes SSL_write and SSL_read.
      ERR_clear_error();
      int r = SSL_connect(ssl_);
      if (r == 1) return Error();
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        // The wait follows what TLS asks for, not the kind of call: a handshake, a write or a read
        // may each need the socket in either direction.
        TOV_RETURN_IF_ERROR(waitFor(e == SSL_ERROR_WANT_READ ? net::kReadable : net::kWritable));
        continue;
      }
      // A rejected certificate gets its specific message. When verification recorded no error, the
      // handshake failed for another reason and the general text is used.
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) return certificateError(verify);
      return Error::msg("TLS接続を確立できません");
    }
  }

  // After a "want" result the loop calls SSL_write again with the same pointer and length, as
  // OpenSSL requires of a retried write. The view therefore moves only after bytes were accepted.
  Error send(std::string_view bytes) {
    while (!bytes.empty()) {
      ERR_clear_error();
      int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      int e = SSL_get_error(ssl_, n);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return Error::msg("接続が切れました");
      TOV_RETURN_IF_ERROR(waitFor(e == SSL_ERROR_WANT_READ ? net::kReadable : net::kWritable));
    }
    return Error();
  }
  // Up to `max` bytes; 0 at the end of the stream.
  Result<size_t> read(char* buf, size_t max) {
    for (;;) {
      ERR_clear_error();
      int n = SSL_read(ssl_, buf, static_cast<int>(max));
      if (n > 0) return static_cast<size_t>(n);
      int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
      // A peer that closes without a TLS close message ends the stream too;
      // a body whose length is known is still checked by the caller.
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return size_t{0};
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return Error::msg("接続が切れました");
      TOV_RETURN_IF_ERROR(waitFor(e == SSL_ERROR_WANT_READ ? net::kReadable : net::kWritable));
    }
  }

 private:
  // The name lookup has no timeout of its own: it runs on a thread of its
  // own and is abandoned at the deadline.
  Error lookUp(const std::string& host, int port) {
    // Owned jointly by the lookup thread and the waiting side, so whichever finishes last frees
    // it. An abandoned lookup can still store its result after the Connection is gone.
    struct Shared {
      std::mutex mu;
      bool done = false;
      int rc = 0;
      std::vector<net::Address> addrs;
    };
    auto shared = std::make_shared<Shared>();
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
    // Everything is captured by value. Capturing `this` or `host` by reference would leave the
    // detached thread with dangling references after a timeout.
    std::thread([shared, bare, port] {
      auto addrs = net::lookUpHost(bare, port);
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->rc = addrs.ok() ? 0 : 1;
      if (addrs.ok()) shared->addrs = std::move(*addrs);
      shared->done = true;
    }).detach();
    for (;;) {
      {
        // The inner scope releases the lock before stepWait sleeps, so the lookup thread can store
        // its result meanwhile.
        std::lock_guard<std::mutex> lock(shared->mu);
        if (shared->done) {
          if (shared->rc != 0 || shared->addrs.empty()) return errorf("ホスト名を解決できません: %s", {host});
          addrs_ = std::move(shared->addrs);
          return Error();
        }
      }
      // There is no socket to wait on yet, so this sleeps for at most 5 ms between looks at
      // `done`.
      TOV_RETURN_IF_ERROR(stepWait(std::nullopt));
    }
  }

  // Waits for `events` on the socket until the deadline.
  Error waitFor(net::Readiness what) {
    for (;;) {
      TOV_RETURN_IF_ERROR(stepWait(what));
      // stepWait reports success both when the socket is ready and when its short step ran out.
      // This second poll with a zero timeout tells the two apart.
      if (net::waitReady(fd_, what, 0) > 0) return Error();
    }
  }
  // One short wait (at most 50 ms): the context's or the deadline's error
  // when either has ended, else success.
  Error stepWait(std::optional<net::Readiness> what) {
    // The context's deadline is recognized by its exact message text, so this string must stay the
    // same as the one Context produces. Other context errors count as cancellation.
    if (Error e = ctx_.err()) return e.message() == "context deadline exceeded" ? timedOut() : Error::msg("中止されました");
    const auto left = deadline_ - Clock::now();
    if (left <= Clock::duration::zero()) return timedOut();
    // Adding 1 rounds the truncated milliseconds up: 0.4 ms left gives a wait of 1 instead of a
    // busy loop at 0, 30.7 ms gives 31, and 2 s is capped at 50.
    const int ms = static_cast<int>(std::clamp<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1, 1, 50));
    if (!what) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 5)));
    } else {
      net::waitReady(fd_, *what, ms);
    }
    return Error();
  }

  // Declared before the sockets and TLS handles; startTls must have succeeded before send or read
  // use ssl_.
  const Context& ctx_;
  const Clock::time_point deadline_;
  std::vector<net::Address> addrs_;
  net::Socket fd_{};
  bool open_ = false;
  SSL_CTX* sslCtx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// The response header, read up to its blank line and never past the limit.
// What came after it is left in `rest`.
template <class ReadFn>
Result<std::string> readHeader(ReadFn&& readSome, std::string* rest) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      *rest = buf.substr(end + 4);
      // Keeps the line break of the last field, so parseHead finds "\r\n" at the end of every
      // line.
      buf.resize(end + 2);
      return buf;
    }
    // Tested before each read, so the buffer can exceed the limit by at most one chunk before the
    // request is refused.
    if (buf.size() > kMaxResponseHeader) return Error::msg("応答ヘッダーが大きすぎます");
    TOV_ASSIGN_OR_RETURN(size_t n, readSome(chunk, sizeof chunk));
    if (n == 0) return Error::msg("応答ヘッダーの途中で接続が切れました");
    buf.append(chunk, n);
  }
}

// How the body is framed: `chunked` first, else `length`, and with neither the body runs to the
// end of the stream.
struct Head {
  int status = 0;
  std::optional<uint64_t> length;
  bool chunked = false;
  bool hasLocation = false;
};

// Expects the output of readHeader, in which each line including the last ends in "\r\n". The
// searches for line ends depend on that.
Result<Head> parseHead(const std::string& header) {
  Head h;
  size_t lineEnd = header.find("\r\n");
  std::string_view status = std::string_view(header).substr(0, lineEnd);
  // "HTTP/1.1 200" is exactly 12 characters: the blank sits at index 8 and the status digits at 9
  // to 11. A reason phrase is optional.
  if (status.rfind("HTTP/1.", 0) != 0 || status.size() < 12 || status[8] != ' ') {
    return Error::msg("応答がHTTPではありません");
  }
  for (int i = 9; i < 12; ++i) {
    if (status[i] < '0' || status[i] > '9') return Error::msg("応答がHTTPではありません");
    h.status = h.status * 10 + (status[i] - '0');
  }
  size_t at = lineEnd + 2;
  while (at < header.size()) {
    size_t end = header.find("\r\n", at);
    std::string_view line = std::string_view(header).substr(at, end - at);
    at = end + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = toLower(trimSpace(line.substr(0, colon)));
    const std::string_view value = trimSpace(line.substr(colon + 1));
    if (name == "content-length") {
      uint64_t n = 0;
      for (char c : value) {
        // The bound is tested before multiplying, so n * 10 + 9 still fits in 64 bits. Signs,
        // inner blanks and lists are refused as non-digits.
        if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return Error::msg("応答のContent-Lengthが不正です");
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      // A repeated Content-Length is accepted only when the values are equal, since two different
      // lengths would leave the end of the body undecided.
      if (value.empty() || (h.length && *h.length != n)) return Error::msg("応答のContent-Lengthが不正です");
      h.length = n;
    } else if (name == "transfer-encoding") {
      h.chunked = toLower(value) == "chunked";
      // Any other coding, including a list such as "gzip, chunked", is refused because readBody
      // can undo only plain chunking.
      if (!h.chunked) return Error::msg("応答の転送形式を扱えません");
    } else if (name == "location") {
      h.hasLocation = true;
    }
  }
  // Chunked framing takes precedence over a declared length, so the receiver is told no length in
  // that case.
  if (h.chunked) h.length.reset();
  return h;
}

// Hands the body to the receiver: chunked, of a declared length, or up to
// the end of the stream.
template <class ReadFn>
Error readBody(ReadFn&& readSome, const Head& head, std::string pending, const Receiver& receiver, bool* transport) {
  // `pending` starts with the body bytes that came along with the header and then buffers what
  // `more` reads. Setting `stop` ends the body successfully, even in the middle of a chunk.
  bool stop = false;
  char chunk[16384];
  auto more = [&]() -> Result<bool> {
    TOV_ASSIGN_OR_RETURN(size_t n, readSome(chunk, sizeof chunk));
    pending.append(chunk, n);
    return n > 0;
  };
  auto deliver = [&](std::string_view bytes) -> Error {
    if (bytes.empty()) return Error();
    return receiver.onData(bytes, &stop);
  };
  // Used for an early end of stream and for malformed chunk framing alike, and both count as
  // transport failures.
  auto cut = [&]() {
    *transport = true;
    return Error::msg("応答が途中で切れました");
  };
  if (!head.chunked) {
    // Without a declared length the count starts at the largest value, so in practice only `stop`
    // or the end of the stream ends the loop.
    uint64_t left = head.length.value_or(UINT64_MAX);
    for (;;) {
      // Bytes beyond the declared length are never delivered: with 10 left and 14 pending, 10 go
      // out, `left` becomes 0 and the other 4 are dropped.
      std::string_view piece(pending.data(), static_cast<size_t>(std::min<uint64_t>(pending.size(), left)));
      TOV_RETURN_IF_ERROR(deliver(piece));
      left -= piece.size();
      pending.clear();
      if (stop || left == 0) return Error();
      auto got = more();
      if (!got.ok()) {
        *transport = true;
        return got.error();
      }
      // The end of the stream is the normal end only when no length was declared. Otherwise the
      // body is short.
      if (!*got) return head.length ? cut() : Error();
    }
  }
  for (;;) {
    size_t lineEnd;
    while ((lineEnd = pending.find("\r\n")) == std::string::npos) {
      // Bounds the size line, so a peer that never sends a line break cannot grow the buffer
      // without end.
      if (pending.size() > 1024) return cut();
      auto got = more();
      if (!got.ok() || !*got) return got.ok() ? cut() : (*transport = true, got.error());
    }
    uint64_t size = 0;
    size_t digits = 0;
    for (char c : std::string_view(pending).substr(0, lineEnd)) {
      int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      // Parsing stops at the first character that is not a hex digit, which skips chunk
      // extensions: "1a;x=1" gives 26.
      if (v < 0) break;
      // Fifteen hex digits are 60 bits, so `size` cannot overflow. Leading zeros count too.
      if (++digits > 15) return cut();
      size = size * 16 + static_cast<uint64_t>(v);
    }
    if (digits == 0) return cut();
    pending.erase(0, lineEnd + 2);
    if (size == 0) return Error();  // trailers are not read
    while (size > 0) {
      if (pending.empty()) {
        auto got = more();
        if (!got.ok() || !*got) return got.ok() ? cut() : (*transport = true, got.error());
      }
      size_t n = static_cast<size_t>(std::min<uint64_t>(pending.size(), size));
      // The view points into `pending`, so the bytes may be erased only after the receiver has
      // returned.
      TOV_RETURN_IF_ERROR(deliver(std::string_view(pending).substr(0, n)));
      pending.erase(0, n);
      size -= n;
      if (stop) return Error();
    }
    // The line break after the chunk data may be split across two reads, so both bytes are
    // collected before comparing.
    while (pending.size() < 2) {
      auto got = more();
      if (!got.ok() || !*got) return got.ok() ? cut() : (*transport = true, got.error());
    }
    if (pending.compare(0, 2, "\r\n") != 0) return cut();
    pending.erase(0, 2);
  }
}

// Opens the tunnel through the proxy to host:443.
Error proxyTunnel(Connection& c, const HttpsEndpoint& e) {
  std::string request = "CONNECT " + e.host + ":443 HTTP/1.1\r\nHost: " + e.host + ":443\r\n";
  if (!e.proxyAuth.empty()) request += "Proxy-Authorization: Basic " + encodeBase64(e.proxyAuth) + "\r\n";
  TOV_RETURN_IF_ERROR(c.sendPlain(request + "\r\n"));
  std::string rest;
  // Read byte by byte so nothing of the TLS stream is taken from the socket.
  TOV_ASSIGN_OR_RETURN(std::string header,
                       readHeader([&](char* buf, size_t) { return c.readPlain(buf, 1); }, &rest));
  TOV_ASSIGN_OR_RETURN(Head head, parseHead(header));
  if (head.status != 200) return errorf("プロキシが接続を拒否しました（HTTPステータス %d）", {head.status});
  return Error();
}

}  // namespace

void setRequestLimitForTest(std::optional<std::chrono::milliseconds> limit) {
  testLimitMs = limit ? limit->count() : 0;
}

// Each return path destroys the Connection, which closes the socket. The earlier of the request
// limit and the parent's own deadline applies.
Error httpsGet(const Context& parent, const HttpsEndpoint& e, const Receiver& receiver, bool* transport) {
  *transport = false;
  const int64_t testMs = testLimitMs;
  auto deadline = Clock::now() + (testMs > 0 ? std::chrono::milliseconds(testMs)
                                             : std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit));
  if (auto d = parent.deadline()) deadline = std::min(deadline, *d);
  Connection c(parent, deadline);
  auto broken = [&](Error err) {
    *transport = true;
    return err;
  };
  if (Error err = c.connect(e.connectHost, e.connectPort)) return broken(err);
  if (e.viaProxy) {
    if (Error err = proxyTunnel(c, e)) return broken(err);
  }
  // The certificate is checked against the URL's host, not connectHost, so a proxy or a test
  // address does not change the name that must match.
  if (Error err = c.startTls(e.host, e.onlyTrustPem)) return broken(err);
  // "Connection: close" makes the server end the stream after its answer, which is what ends a
  // body sent without a length.
  const std::string request = "GET " + e.path + " HTTP/1.1\r\nHost: " + e.host +
                              "\r\nAccept: application/json\r\nUser-Agent: TolvaneArchiveStudio\r\nConnection: "
                              "close\r\n\r\n";
  if (Error err = c.send(request)) return broken(err);
  auto readSome = [&](char* buf, size_t max) { return c.read(buf, max); };
  std::string rest;
  auto header = readHeader(readSome, &rest);
  if (!header.ok()) return broken(header.error());
  auto head = parseHead(*header);
  if (!head.ok()) return broken(head.error());
  // A 3xx answer without a Location field is not treated as a redirect and reaches the receiver
  // like any other status.
  if (head->status >= 300 && head->status < 400 && head->hasLocation) {
    return broken(Error::msg("更新URLのリダイレクトは拒否されました"));
  }
  // Returned without going through `broken`, so the caller can tell its own refusal from a
  // connection failure.
  TOV_RETURN_IF_ERROR(receiver.onResponse(head->status, head->length));
  return readBody(readSome, *head, std::move(rest), receiver, transport);
}

}  // namespace tov::update
