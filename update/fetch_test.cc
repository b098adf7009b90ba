/*
 * Tests the proxy choice, the feed checks and the package download against local HTTPS servers.
 * UpdateFetch uses a well-behaved fixture site and varies the pages and the signed data;
 * UpdateClientFaults writes raw bytes over TLS to trickle, flood or present a bad certificate.
 * Both fixtures install a test release key and a transport that sends any host name to a local
 * port. These settings are shared by the whole process, so TearDown must clear them. Most failure
 * cases compare the full operator message, which also shows which check refused.
 */
#include "update/fetch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "core/files.h"
#include "core/urls.h"
#include "tests/support/fixture_site.h"
#include "update/https_get.h"
#include "update/tls_test_server.h"
#include "update/test_release.h"

namespace tov::update {
namespace {

using testsupport::FixtureResponse;
using testsupport::FixtureSite;

// The fixture site stands in for the release host; the client trusts its
// certificate and connects to its port.
class UpdateFetch : public ::testing::Test {
 protected:
  // The key is set before anything is fetched, and the release is signed over the same package
  // bytes that the site then serves, so a test starts from a state in which feed and download
  // succeed.
  void SetUp() override {
    setReleaseKeyForTest(pub.publicKey());
    setTransportForTest(TransportForTest{site.certificatePem(), "127.0.0.1", site.port()});
    folder = makeUniqueFolder(systemTempDir(), "tov-update-").value();
    staging = joinPath(folder, ".tov-update-0.5.0.new");
    release = pub.release(FixtureSite::url("/pkg/TolvaneArchiveStudio"), package, currentTime());
    site.setPage("/feed.json", testing::Publisher::document(release));
    servePackage(package);
  }
  // The overrides would otherwise outlive the fixture and point later tests at a port that is no
  // longer served.
  void TearDown() override {
    setTransportForTest(std::nullopt);
    setReleaseKeyForTest(std::nullopt);
    std::filesystem::remove_all(folder);
  }
  // Changes only what the site sends; release keeps the size and digest of the original package.
  // The handler owns its copy of the bytes, so the argument need not outlive the call.
  void servePackage(std::string bytes) {
    site.setHandler("/pkg/TolvaneArchiveStudio", [bytes = std::move(bytes)](const auto&) {
      FixtureResponse r;
      r.body = bytes;
      r.contentType = "application/octet-stream";
      return r;
    });
  }
  // Lists the whole folder, so a forgotten temporary file shows up beside the staging file.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
    return out;
  }

  FixtureSite site;
  testing::Publisher pub;
  const std::string feed = FixtureSite::url("/feed.json");
  // 70003 bytes need at least five TLS records of at most 16384 bytes, so the download has to join
  // pieces. The different ending makes lost or shifted bytes visible.
  const std::string package = std::string(70000, 'p') + "end";
  std::string folder, staging;
  SignedRelease release;
};

// Among the rows: proxy.lan without a port gets 80, HTTP_PROXY alone is ignored, and the exemption
// ample.org leaves the proxy in use because it does not start at a dot of dl.example.org.
TEST(ProxyFor, TakesTheHTTPSProxyUnlessTheHostIsExempt) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string host;
    std::string proxyHost;
    int port;
    std::string user;
  } cases[] = {
      {{}, "dl.example.org", "", 0, ""},
      {{{"HTTPS_PROXY", "http://proxy.lan:3128"}}, "dl.example.org", "proxy.lan", 3128, ""},
      {{{"https_proxy", "proxy.lan"}}, "dl.example.org", "proxy.lan", 80, ""},
      {{{"HTTPS_PROXY", "http://me:pw@proxy.lan:8080/"}}, "dl.example.org", "proxy.lan", 8080, "me"},
      {{{"HTTP_PROXY", "http://proxy.lan:3128"}}, "dl.example.org", "", 0, ""},
      {{{"HTTPS_PROXY", "proxy.lan:3128"}, {"NO_PROXY", "other.org, example.org"}}, "dl.example.org", "", 0, ""},
      {{{"HTTPS_PROXY", "proxy.lan:3128"}, {"no_proxy", ".example.org"}}, "dl.example.org", "", 0, ""},
      {{{"HTTPS_PROXY", "proxy.lan:3128"}, {"NO_PROXY", "ample.org"}}, "dl.example.org", "proxy.lan", 3128, ""},
      {{{"HTTPS_PROXY", "proxy.lan:3128"}, {"NO_PROXY", "*"}}, "dl.example.org", "", 0, ""},
      {{{"HTTPS_PROXY", "proxy.lan:3128"}}, "localhost", "", 0, ""},
  };
  for (const Case& c : cases) {
    // An empty map has no first entry to read, hence the test before begin().
    SCOPED_TRACE(c.host + " " + (c.env.empty() ? "" : c.env.begin()->second));
    // Lookups go to the row's map, so the proxy variables of the machine running the test play no
    // part.
    Proxy p = proxyFor(c.host, [&](const std::string& name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    });
    EXPECT_EQ(p.host, c.proxyHost);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.user, c.user);
  }
}

// No state folder is given, so this covers decoding and validation without the replay checks.
TEST_F(UpdateFetch, FetchesAndVerifiesTheFeed) {
  auto r = fetchSignedRelease(Context::background(), feed);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->version, "0.5.0");
  EXPECT_EQ(r->packageSHA256, release.packageSHA256);
}

TEST_F(UpdateFetch, RefusesFeedAnswersThatAreNotASignedRelease) {
  SignedRelease tampered = release;
  // Changed after signing, so the document carries a signature made for other notes.
  tampered.notes = "修正 <b> & morE";
  struct Case {
    std::string name;
    FixtureResponse answer;
    std::string error;
  } cases[] = {
      {"redirect", {302, "", "text/plain", FixtureSite::url("/other.json")},
       "更新情報へのHTTPS接続に失敗: 更新URLのリダイレクトは拒否されました"},
      {"status", {404, "gone", "text/plain", ""}, "更新情報のHTTPステータス: 404"},
      {"too large", {200, std::string(8193, ' '), "application/json", ""}, "更新情報のサイズが大きすぎます"},
      {"tampered notes", {200, testing::Publisher::document(tampered), "application/json", ""},
       "更新情報のEd25519署名を検証できません"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site.setHandler("/feed.json", [answer = c.answer](const auto&) { return answer; });
    EXPECT_EQ(fetchSignedRelease(Context::background(), feed).error().message(), c.error);
  }
  // Exactly at the limit the body is read whole (and then decoded).
  site.setPage("/feed.json", testing::Publisher::document(release) + std::string(8192 - testing::Publisher::document(release).size(), ' '));
  // The padding brings the document to 8192 bytes, the largest size accepted; the 8193 spaces in
  // the table are the smallest size refused.
  EXPECT_TRUE(fetchSignedRelease(Context::background(), feed).ok());
  // Refused while the address is parsed, so no request reaches the site.
  EXPECT_EQ(fetchSignedRelease(Context::background(), "http://x.example/feed.json").error().message(),
            "更新URLは通常のHTTPS URL（ポート・認証情報なし）だけ指定できます");
}

TEST_F(UpdateFetch, TrustsNoCertificateItWasNotGiven) {
  setTransportForTest(TransportForTest{"", "127.0.0.1", site.port()});
  std::string message = fetchSignedRelease(Context::background(), feed).error().message();
  // Only the start of the message is compared here; CertificateFailuresSayWhich compares the
  // reasons that follow it.
  EXPECT_EQ(message.rfind("更新情報へのHTTPS接続に失敗: ", 0), 0u) << message;
  // A trusted certificate for another host name does not pass either.
  setTransportForTest(TransportForTest{site.certificatePem(), "127.0.0.1", site.port()});
  // The connection still goes to the fixture's port, since the override replaces the address but
  // not the host name the certificate is checked against.
  message = fetchSignedRelease(Context::background(), "https://other.example/feed.json").error().message();
  EXPECT_EQ(message.rfind("更新情報へのHTTPS接続に失敗: ", 0), 0u) << message;
}

// The second download passes the size and digest checks too and fails only when it asks for the
// taken name. Its own temporary file must then disappear while the first result stays as it was.
TEST_F(UpdateFetch, DownloadNamesTheStagingFileOnlyAfterEveryCheck) {
  ASSERT_TRUE(downloadVerifiedExe(Context::background(), feed, staging, release).ok());
  EXPECT_EQ(*readFile(staging), package);
  EXPECT_EQ(files(), std::vector<std::string>{".tov-update-0.5.0.new"});
  // Never overwritten, and nothing else left behind.
  EXPECT_EQ(downloadVerifiedExe(Context::background(), feed, staging, release).message(),
            "前回の更新準備ファイルがあります。上書きしません: " + staging);
  EXPECT_EQ(*readFile(staging), package);
  EXPECT_EQ(files(), std::vector<std::string>{".tov-update-0.5.0.new"});
}

TEST_F(UpdateFetch, FailedDownloadsLeaveNoFile) {
  SignedRelease upper = release;
  // The same digest in capitals: the value is equal, but the comparison is by text.
  for (char& c : upper.packageSHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  SignedRelease otherHost = release;
  // Refused by comparing hosts, before any request, so the page served in that row does not
  // matter.
  otherHost.packageURL = "https://cdn.example.org/pkg";
  struct Case {
    std::string name;
    std::string served;
    // served varies the bytes on the wire and release varies what was signed, so a row can break
    // either side. 33554433 is 32 MiB plus one byte; its message comes only from a declared
    // length, before any body is stored.
    SignedRelease release;
    std::string error;
  } cases[] = {
      {"one byte short", package.substr(1), release, "更新ファイルのサイズが一致しません"},
      {"one byte more", package + "x", release, "更新ファイルのサイズが一致しません"},
      {"other bytes", std::string(package.size(), 'q'), release, "更新ファイルのSHA-256が一致しません"},
      {"upper-case digest", package, upper, "更新ファイルのSHA-256が一致しません"},
      {"declared too large", std::string(33554433, 'x'), release, "更新ファイルが上限を超えます"},
      {"other host", package, otherHost, "配布元が一致しません"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    servePackage(c.served);
    EXPECT_EQ(downloadVerifiedExe(Context::background(), feed, staging, c.release).message(), c.error);
    // Checked after each row, so a leftover is reported under the row that caused it.
    EXPECT_TRUE(files().empty());
  }
  site.setHandler("/pkg/TolvaneArchiveStudio", [](const auto&) { return FixtureResponse{503, "busy", "text/plain", ""}; });
  EXPECT_EQ(downloadVerifiedExe(Context::background(), feed, staging, release).message(),
            "更新ファイルのHTTPステータス: 503");
  // The client itself refuses the redirect, so the message has the transfer prefix; the 503 above
  // is refused by the receiver and has none.
  site.setRedirect("/pkg/TolvaneArchiveStudio", "https://cdn.example.org/pkg");
  EXPECT_EQ(downloadVerifiedExe(Context::background(), feed, staging, release).message(),
            "更新ファイルの取得失敗: 更新URLのリダイレクトは拒否されました");
  EXPECT_TRUE(files().empty());
}

}  // namespace
}  // namespace tov::update

namespace tov::update {
namespace {

using testing::TestCertificate;
using testing::TlsTestServer;
using testing::WriteFn;

// The client against servers that misbehave below HTTP: each request must
// end within its limit, hold bounded memory and say in the operator's words
// what failed.
class UpdateClientFaults : public ::testing::Test {
 protected:
  // No transport is set here, because each test starts its own server and passes it to use().
  void SetUp() override {
    setReleaseKeyForTest(pub.publicKey());
    folder = makeUniqueFolder(systemTempDir(), "tov-client-").value();
  }
  void TearDown() override {
    setTransportForTest(std::nullopt);
    setReleaseKeyForTest(std::nullopt);
    setRequestLimitForTest(std::nullopt);
    std::filesystem::remove_all(folder);
  }
  // The trusted PEM is separate from the server, so a test can trust a certificate the server does
  // not present.
  void use(const TlsTestServer& server, std::string caPem) {
    setTransportForTest(TransportForTest{std::move(caPem), "127.0.0.1", server.port()});
  }
  // For fetches that are expected to fail; it returns the message alone.
  std::string check() { return fetchSignedRelease(Context::background(), feed).error().message(); }

  testing::Publisher pub;
  // url() is static and only builds the address; no FixtureSite runs in these tests.
  const std::string feed = FixtureSite::url("/feed.json");
  const TestCertificate sourceCert{std::string(sourceHost())};
  std::string folder;
};

TEST_F(UpdateClientFaults, AHeaderTrickledByteByByteEndsAtTheRequestLimit) {
  setRequestLimitForTest(std::chrono::milliseconds(400));
  TlsTestServer server(sourceCert, [](const WriteFn& write) {
    const std::string header = "HTTP/1.1 200 OK\r\nX-Slow: " + std::string(2000, 'z');
    for (char c : header) {
      // The write fails once the client has hung up, which ends the handler early instead of after
      // all 2025 bytes.
      if (!write(std::string_view(&c, 1))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  use(server, server.certificatePem());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(check(), "更新情報へのHTTPS接続に失敗: 時間切れです（応答が制限時間内に完了しませんでした）");
  // Each byte came well within any per-read timeout; only the whole-request
  // deadline ends it (the trickle itself would last 40 s).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(UpdateClientFaults, AnEndlessHeaderIsRefusedAtItsLimit) {
  TlsTestServer server(sourceCert, [](const WriteFn& write) {
    if (!write("HTTP/1.1 200 OK\r\n")) return;
    const std::string field = "X-Fill: " + std::string(1000, 'f') + "\r\n";
    // Each field is 1010 bytes, so the full loop would send about 101 MB. It normally ends when a
    // write fails because the client has closed.
    for (int i = 0; i < 100000 && write(field); ++i) {
    }
  });
  use(server, server.certificatePem());
  EXPECT_EQ(check(), "更新情報へのHTTPS接続に失敗: 応答ヘッダーが大きすぎます");
  // The bound is loose because written() can include bytes that sat in socket buffers and were
  // never read by the client.
  EXPECT_LT(server.written(), size_t{4} << 20);
}

TEST_F(UpdateClientFaults, APackageLongerThanSignedIsRefusedAtTheSignedSize) {
  const std::string package(5000, 'p');
  // Only these 5000 bytes are signed, so the first block of 65536 already goes past the end.
  const SignedRelease release = pub.release(FixtureSite::url("/pkg"), package, currentTime());
  TlsTestServer server(sourceCert, [&](const WriteFn& write) {
    // No declared length: the body ends only when the client stops reading.
    if (!write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
    const std::string block(64 * 1024, 'p');
    // 512 blocks of 64 KiB make 32 MiB, so a client that read on to the general limit would fail
    // the bound below.
    for (int i = 0; i < 512 && write(block); ++i) {
    }
  });
  use(server, server.certificatePem());
  EXPECT_EQ(downloadVerifiedExe(Context::background(), feed, joinPath(folder, ".tov-update-0.5.0.new"), release)
                .message(),
            "更新ファイルのサイズが一致しません");
  // Far below the 32 MiB the limit for any package would allow.
  EXPECT_LT(server.written(), size_t{8} << 20);
  // With no length declared, the temporary file had been created and partly written; this shows
  // that it was removed.
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(UpdateClientFaults, CertificateFailuresSayWhich) {
  const std::string prefix = "更新情報へのHTTPS接続に失敗: ";
  struct Case {
    std::string name;
    TestCertificate cert;
    bool trusted;
    std::string error;
  } cases[] = {
      {"untrusted", sourceCert, false, "信頼されていない証明書です"},
      {"other host", {"other.example.org"}, true, "証明書のホスト名が一致しません"},
      {"expired", {std::string(sourceHost()), true, true}, true, "証明書の有効期限が切れています"},
      // The name only in the common name is not accepted.
      {"common name only", {std::string(sourceHost()), false}, true, "証明書のホスト名が一致しません"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // If a bad certificate were accepted, the 404 would give a status message instead, and the
    // comparison would fail.
    TlsTestServer server(c.cert, [](const WriteFn& write) { write("HTTP/1.1 404 Not Found\r\n\r\n"); });
    // Only its certificate is used: made for the same host name, yet it does not vouch for the
    // first server, so the untrusted row fails on trust and not on the name.
    TlsTestServer other(sourceCert, [](const WriteFn&) {});
    use(server, c.trusted ? server.certificatePem() : other.certificatePem());
    EXPECT_EQ(check(), prefix + c.error);
  }
}

}  // namespace
}  // namespace tov::update
