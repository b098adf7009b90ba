// Route tests: the real server on a loopback ephemeral port, driven over HTTP.
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "app/http_json.h"
#include "app/routes.h"
#include "app/server.h"
#include "app/testing/raw_client.h"
#include "app/testing/studio_fixture.h"
#include "core/files.h"
#include "core/text.h"
#include "core/urls.h"
#include "core/version.h"
#include "ui/embedded.h"

namespace tov {
namespace {

using testing::errorBody;

namespace fs = std::filesystem;

// Starts a server on a free port, in front of small handlers with fixed answers, and checks what
// the layer around the handlers does: the guard, routing, error logging, unread bodies, timeouts
// and threads. SetUp runs serve() on its own thread and TearDown ends it. Ordinary requests go
// through client(), while raw connections send what a client library would alter and show whether
// the server closes them. The tests at the end use a bare response or servers of their own. This
// token is shared by the servers and the accepted requests.
const std::string kToken = "00112233445566778899aabbccddeeff0011223344556677";

// A raw client connection, for what a client library would normalise or refuse.
using Connection = testing::RawClient;

// Sends `bytes` on a fresh connection and returns everything the server sent
// until it closed.
std::string rawExchange(int port, const std::string& bytes) {
  // Reading goes on until the server closes, so the bytes must lead to that, for instance with
  // "Connection: close".
  Connection c(port);
  // This text holds no status line, so statusesIn finds nothing in it and the caller's comparison
  // fails.
  if (!c.send(bytes)) return "send failed";
  return c.rest();
}

// The status codes of every response in `raw`, in order.
std::vector<int> statusesIn(const std::string& raw) {
  std::vector<int> out;
  for (size_t at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1)) {
    // The marker is 9 characters long and the code is the next three: "HTTP/1.1 403 Forbidden"
    // gives 403.
    out.push_back(std::stoi(raw.substr(at + 9, 3)));
  }
  return out;
}

// A valid request that closes the connection after its answer.
std::string nextRequest(const std::string& host) {
  // Uses the real token, so the guard lets it pass and a missing answer can only mean a closed
  // connection.
  return "GET /api/stats HTTP/1.1\r\nHost: " + host + "\r\nX-Tov-Token: " + kToken +
         "\r\nConnection: close\r\n\r\n";
}


// One running server per test, with routes chosen so that each shows one trait of the surrounding
// layer. The counters and signals let a test see from outside what its handlers are doing.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = makeUniqueFolder(systemTempDir(), "tov-routes-").value();
    server_ = std::make_unique<Server>(folder_, kToken, "");

    // The UI routes plus stand-ins for the API families, which own their real
    // handlers elsewhere.
    Router r;
    registerUIRoutes(*server_, r);
    // The handler keeps the pointer and not a copy, so the argument must live as long as the
    // router, as a string literal does.
    auto ok = [](const char* json) {
      return [json](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
        jsonResponse(res, 200, json);
      };
    };
    r.get("/api/stats", ok("{\"ok\":true}"));
    r.post("/api/stop", ok("{\"stopped\":true}"));
    r.post("/api/update/apply", ok("{\"applied\":true}"));
    // Both methods on one path, so that a refused third method has to name them all in its Allow
    // header.
    r.get("/api/both", ok("{\"get\":true}"));
    r.post("/api/both", ok("{\"post\":true}"));
    r.post("/api/echo", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader* body) {
      std::string text;
      // The comma expression appends the chunk and then yields true, which asks the reader for
      // more. The reader is tested for null before use.
      if (body) (*body)([&](const char* data, size_t n) { return text.append(data, n), true; });
      JsonWriter w;
      w.beginObject().field("body", text).endObject();
      jsonResponse(res, 200, std::move(w));
    });
    r.post("/api/import", [this](const httplib::Request&, httplib::Response& res,
                                       const httplib::ContentReader* body) {
      // Counted before the body is touched, so even an upload that broke off would show that the
      // handler was reached.
      importCalls_++;
      size_t bytes = 0;
      if (body) (*body)([&](const char*, size_t n) { return bytes += n, true; });
      JsonWriter w;
      w.beginObject().field("bytes", static_cast<int64_t>(bytes)).endObject();
      jsonResponse(res, 200, std::move(w));
    });
    // Fails with 400 just as /api/export does, which leaves the path as the reason why one is
    // logged and the other is not.
    r.get("/api/record", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
      errResponse(res, 400, "URLが不正です");
    });
    r.get("/api/export", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
      errResponse(res, 400, "原典JSONを先に読み込んでください");
    });
    // Longer than the part of an answer that the diagnostic log keeps.
    r.get("/api/long-error", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
      errResponse(res, 500, std::string(2000, 'x'));
    });
    // Sends no answer at all, so the 500 that the client sees is made by the layer above.
    r.get("/api/throws", [](const httplib::Request&, httplib::Response&, const httplib::ContentReader*) -> void {
      throw std::runtime_error("boom");
    });
    r.get("/api/block", [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
      {
        // The count changes under the same mutex that the waiting test holds for its check, so no
        // arrival is missed.
        std::lock_guard<std::mutex> lock(blockedMu_);
        blocked_++;
      }
      blockedCv_.notify_all();
      // Keeps this server thread occupied until the test or TearDown gives the signal.
      release_.wait();
      jsonResponse(res, 200, "{}");
    });

    // Port 0 lets the system choose a free one; the next step reads it from the part of the
    // address after the colon.
    Error e = server_->listen(0, std::move(r));
    ASSERT_TRUE(e.ok()) << e.message();
    port_ = std::stoi(server_->address.substr(server_->address.find(':') + 1));
    // serve() blocks until the server is stopped, hence the thread. Its result is read after the
    // join, so it needs no lock.
    serving_ = std::thread([this] { serveError_ = server_->serve(); });
  }

  // The order matters: handlers still blocked are released first, because the join could otherwise
  // wait for them, and the folder goes last, when serving has ended.
  void TearDown() override {
    release_.notify();
    server_->stopListening();
    // If SetUp failed before it started the thread, there is nothing to join.
    if (serving_.joinable()) serving_.join();
    EXPECT_TRUE(serveError_.ok()) << serveError_.message();
    fs::remove_all(folder_);
  }

  // The Host value that the guard expects, port included.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    // Bounds the wait for an answer, so a server that hangs fails the test.
    c->set_read_timeout(30, 0);
    return c;
  }
  // Every "http-error" entry of the diagnostic log, as its details text.
  std::vector<std::string> httpErrors() const {
    // The details are returned in log order. The level and the message are the same for all such
    // entries and are checked here.
    std::vector<std::string> out;
    for (const auto& e : server_->diag.readAll()) {
      if (e.category == "http-error") {
        EXPECT_EQ(e.level, "warning");
        EXPECT_EQ(e.message, "");
        out.push_back(e.details);
      }
    }
    return out;
  }

  // The number of requests held open at once in LongRequestsDoNotStarveOthers.
  static constexpr int kBlocked = 12;
  std::string folder_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::thread serving_;
  Error serveError_;
  // Raised on a server thread and read by the test, hence atomic.
  std::atomic<int> importCalls_{0};
  std::mutex blockedMu_;
  std::condition_variable blockedCv_;
  int blocked_ = 0;  // requests inside /api/block
  // One signal frees all waiting handlers, and TearDown may give it a second time.
  DoneSignal release_;
};

// One request with its exact answer. A method other than GET and HEAD is sent by runRows as a POST
// with the body "payload".
struct Row {
  std::string method, path;
  httplib::Headers headers;
  int status;
  std::string body;
};

// Runs the rows over one client. A request without any answer ends the run, while a wrong answer
// is noted and the next row follows.
void runRows(httplib::Client& c, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    std::string trace = row.method + " " + row.path;
    for (const auto& [k, v] : row.headers) trace += " [" + k + ": " + v + "]";
    SCOPED_TRACE(trace);
    httplib::Result res = row.method == "GET" ? c.Get(row.path.c_str(), row.headers)
                          : row.method == "HEAD"
                              ? c.Head(row.path.c_str(), row.headers)
                              : c.Post(row.path.c_str(), row.headers, "payload", "text/plain");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, row.status);
    EXPECT_EQ(res->body, row.body);
    // Refusals by the guard are JSON with fixed headers. 404 and 405 come from the routing and are
    // plain text, so they are left out.
    if (row.status >= 400 && row.status != 404 && row.status != 405) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    }
  }
}

// Rows with two faults at once prove the order: a foreign Host without a token gets the Host
// error, and a foreign Origin without a token gets the token error.
TEST_F(RoutesTest, GuardChecksHostThenTokenThenOrigin) {
  const std::string p = std::to_string(port_);
  // Both names of the loopback address are accepted with the right port, while "[::1]" with that
  // same port is refused.
  const std::string local = "127.0.0.1:" + p, named = "localhost:" + p;
  const std::string host403 = errorBody("Hostを拒否しました");
  const std::string token403 = errorBody("不正な操作トークンです");
  const std::string origin403 = errorBody("他のWebサイトからの操作は拒否されました");
  const std::string stats = "{\"ok\":true}\n";
  const std::string echo = "{\"body\":\"payload\"}\n";
  const std::vector<Row> rows = {
      {"GET", "/api/stats", {{"Host", local}, {"X-Tov-Token", kToken}}, 200, stats},
      {"GET", "/api/stats", {{"Host", named}, {"X-Tov-Token", kToken}}, 200, stats},
      {"HEAD", "/api/stats", {{"Host", local}, {"X-Tov-Token", kToken}}, 200, ""},
      {"GET", "/api/stats", {{"Host", "[::1]:" + p}, {"X-Tov-Token", kToken}}, 403, host403},
      {"GET", "/api/stats", {{"Host", "127.0.0.1:" + std::to_string(port_ + 1)}, {"X-Tov-Token", kToken}}, 403, host403},
      {"GET", "/api/stats", {{"Host", "127.0.0.1"}, {"X-Tov-Token", kToken}}, 403, host403},
      {"GET", "/api/stats", {{"Host", "evil.example:" + p}, {"X-Tov-Token", kToken}}, 403, host403},
      {"GET", "/api/stats", {{"Host", "evil.example"}}, 403, host403},  // Host is checked first
      {"GET", "/api/stats", {{"Host", local}}, 403, token403},
      {"HEAD", "/api/stats", {{"Host", local}}, 403, ""},
      {"GET", "/api/stats", {{"Host", local}, {"X-Tov-Token", kToken.substr(1)}}, 403, token403},
      {"GET", "/api/stats", {{"Host", local}, {"X-Tov-Token", "00112233445566778899AABBCCDDEEFF0011223344556677"}}, 403, token403},
      {"GET", "/api/stats", {{"Host", local}, {"X-Tov-Token", kToken}, {"Origin", "http://evil.example"}}, 200, stats},
      {"POST", "/api/echo", {{"Host", local}, {"X-Tov-Token", kToken}}, 200, echo},
      {"POST", "/api/echo", {{"Host", local}, {"X-Tov-Token", kToken}, {"Origin", "http://" + local}}, 200, echo},
      {"POST", "/api/echo", {{"Host", named}, {"X-Tov-Token", kToken}, {"Origin", "http://" + named}}, 200, echo},
      {"POST", "/api/echo", {{"Host", local}, {"X-Tov-Token", kToken}, {"Origin", "http://" + named}}, 403, origin403},
      {"POST", "/api/echo", {{"Host", local}, {"X-Tov-Token", kToken}, {"Origin", "null"}}, 403, origin403},
      {"POST", "/api/echo", {{"Host", local}, {"X-Tov-Token", kToken}, {"Origin", "http://evil.example"}}, 403, origin403},
      {"POST", "/api/echo", {{"Host", local}, {"X-Tov-Token", kToken}, {"Origin", "https://" + local}}, 403, origin403},
      {"POST", "/api/echo", {{"Host", local}, {"Origin", "http://evil.example"}}, 403, token403},
  };
  auto c = client();
  runRows(*c, rows);
  EXPECT_TRUE(httpErrors().empty()) << "guard refusals are not logged";
}

TEST_F(RoutesTest, RequestWithoutHostIsRefused) {
  // Sent raw, since a client library would add the header. HTTP/1.0 is used because HTTP/1.1
  // requires a Host, and with it the connection ends after the answer.
  std::string raw = rawExchange(port_, "GET /api/stats HTTP/1.0\r\nX-Tov-Token: " + kToken + "\r\n\r\n");
  EXPECT_EQ(statusesIn(raw), std::vector<int>{403}) << raw;
  EXPECT_NE(raw.find(errorBody("Hostを拒否しました")), std::string::npos) << raw;
}

TEST_F(RoutesTest, UpdateLockRefusesChangesButReadsAndApply) {
  {
    // The scope releases the lock before the requests, whose handling may need it.
    std::unique_lock lock(server_->mu);
    server_->updating = true;
  }
  const httplib::Headers ok = {{"Host", host()}, {"X-Tov-Token", kToken}};
  // The exempt path must match exactly: with a slash added it is no longer a route and gets 405. A
  // request without a token still gets 403, so the guard comes before the update check.
  const std::vector<Row> rows = {
      {"GET", "/api/stats", ok, 200, "{\"ok\":true}\n"},
      {"POST", "/api/stop", ok, 409, errorBody("署名付き更新の準備中は変更操作を受け付けません")},
      {"POST", "/api/update/apply", ok, 200, "{\"applied\":true}\n"},
      {"POST", "/api/update/apply/", ok, 405, "Method Not Allowed\n"},
      {"POST", "/api/stop", {{"Host", host()}}, 403, errorBody("不正な操作トークンです")},
  };
  auto c = client();
  runRows(*c, rows);
  EXPECT_TRUE(httpErrors().empty());
}

// Sends each case without credentials, so an answer of 404 or 405 in place of 403 shows that the
// routing decides first.
TEST_F(RoutesTest, UnroutedRequestsGet404Or405WithoutGuardOrLog) {
  struct Case {
    std::string method, path;
    int status;
    std::string allow, body;
  };
  const std::string notFound = "404 page not found\n";
  const std::string notAllowed = "Method Not Allowed\n";
  // Unknown paths fall to a catch-all that serves GET and HEAD, so a POST there gets 405 and not
  // 404. Allow names the methods of the matched path, with HEAD wherever there is GET: /api/both
  // lists GET, HEAD and POST.
  const Case cases[] = {
      {"GET", "/nope", 404, "", notFound},
      {"GET", "/index.html", 404, "", notFound},
      {"GET", "/api/stop", 404, "", notFound},  // no GET route: the catch-all answers
      {"HEAD", "/nope", 404, "", ""},
      {"POST", "/nope", 405, "GET, HEAD", notAllowed},
      {"POST", "/", 405, "GET, HEAD", notAllowed},
      {"POST", "/api/stats", 405, "GET, HEAD", notAllowed},
      {"DELETE", "/api/stop", 405, "POST", notAllowed},
      {"PUT", "/api/both", 405, "GET, HEAD, POST", notAllowed},
      {"OPTIONS", "/api/stats", 405, "GET, HEAD", notAllowed},
      {"PATCH", "/ui/app.js", 405, "GET, HEAD", notAllowed},
      {"TRACE", "/nope", 405, "GET, HEAD", notAllowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // No token and a foreign Host: none of these reaches the guard.
    std::string raw = rawExchange(port_, c.method + " " + c.path +
                                             " HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n");
    // The whole list is compared, so a second answer on the connection would fail the case as
    // well.
    ASSERT_EQ(statusesIn(raw), std::vector<int>{c.status}) << raw;
    size_t end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    // Everything after the blank line is the body, which has to be empty for HEAD.
    EXPECT_EQ(raw.substr(end + 4), c.body);
    if (!c.allow.empty()) {
      EXPECT_NE(raw.find("\r\nAllow: " + c.allow + "\r\n"), std::string::npos) << raw;
    } else {
      EXPECT_NE(raw.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << raw;
    }
  }
  EXPECT_TRUE(httpErrors().empty());
}

TEST_F(RoutesTest, IndexCarriesTheTokenAndUIFilesAreServedAsBuilt) {
  auto c = client();
  // The page with the token only under the server's own Host; the files
  // without it need no token and no Host.
  const httplib::Headers foreign = {{"Host", "evil.example"}};
  // A foreign name, the right address with a wrong port, and a right name without a port: all
  // three fail the Host check.
  for (const char* host : {"evil.example", "127.0.0.1:1", "localhost"}) {
    SCOPED_TRACE(host);
    auto refused = c->Get("/", {{"Host", host}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body, errorBody("Hostを拒否しました"));
  }
  EXPECT_EQ(c->Get("/", {{"Host", "localhost:" + std::to_string(port_)}})->status, 200);
  // With no Host given, the client library sends the address and port it connects to, which the
  // guard accepts.
  auto index = c->Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index->get_header_value("Cache-Control"), "no-store");
  // No other page may frame the studio (a policy in the page itself cannot say so).
  EXPECT_EQ(index->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'");
  EXPECT_NE(index->body.find("<body data-token=\"" + kToken + "\" data-source-origin=\"" + sourceOrigin() + "\">"),
            std::string::npos);
  EXPECT_EQ(index->body.find("__SESSION_TOKEN__"), std::string::npos);
  // Builds the expected page from the embedded file by filling in the three placeholders. The
  // numbers are the lengths of the placeholder names, so a renamed placeholder needs its number
  // changed too.
  std::string page(ui::embeddedFile("index.html"));
  page.replace(page.find("__SESSION_TOKEN__"), 17, kToken);
  page.replace(page.find("__STUDIO_VERSION__"), 18, kVersion);
  page.replace(page.find("__SOURCE_ORIGIN__"), 17, sourceOrigin());
  EXPECT_NE(index->body.find("<title>Tolvane Archive Studio v" + std::string(kVersion) + " "), std::string::npos);
  EXPECT_EQ(index->body, page);

  struct File {
    std::string path, name, type;
  };
  // Requested with a foreign Host and no token, which these two files must allow.
  for (const File& f : {File{"/ui/app.js", "app.js", "text/javascript; charset=utf-8"},
                        File{"/ui/app.css", "app.css", "text/css; charset=utf-8"}}) {
    SCOPED_TRACE(f.path);
    auto res = c->Get(f.path.c_str(), foreign);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), f.type);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'");
    EXPECT_EQ(res->body, ui::embeddedFile(f.name));
    auto head = c->Head(f.path.c_str(), foreign);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");
  }
}

// Makes one failing call after another and then compares the complete log, so a surplus entry
// fails the test just as a missing one does.
TEST_F(RoutesTest, FailedApiCallsAreLoggedExceptRecord) {
  auto c = client();
  const httplib::Headers ok = {{"Host", host()}, {"X-Tov-Token", kToken}};
  ASSERT_EQ(c->Get("/api/record?url=x", ok)->status, 400);
  EXPECT_TRUE(httpErrors().empty()) << "a failing /api/record leaves no entry";

  ASSERT_EQ(c->Get("/api/export", ok)->status, 400);
  auto longError = c->Get("/api/long-error", ok);
  ASSERT_EQ(longError->status, 500);
  // The 13 extra bytes are the 10 of the opening {"error":" plus the closing quote, the brace and
  // the newline.
  ASSERT_EQ(longError->body.size(), 2000u + 13u);
  auto thrown = c->Get("/api/throws", ok);
  EXPECT_EQ(thrown->status, 500);
  // The text of the exception reaches the client after a fixed introduction.
  EXPECT_EQ(thrown->body, errorBody("内部エラーが発生しました: boom"));

  // The logged reason is the answer's body, cut to 1024 bytes: for the long error that is the 10
  // opening bytes and 1014 of the 2000 x's, without the closing quote and brace. The quotes inside
  // it are escaped, as the reason is itself a JSON text.
  const std::vector<std::string> want = {
      R"({"method":"GET","reason":"{\"error\":\"原典JSONを先に読み込んでください\"}\n","route":"/api/export","status":400})",
      R"({"method":"GET","reason":")" + std::string("{\\\"error\\\":\\\"") + std::string(1024 - 10, 'x') +
          R"(","route":"/api/long-error","status":500})",
      R"({"method":"GET","reason":"{\"error\":\"内部エラーが発生しました: boom\"}\n","route":"/api/throws","status":500})",
  };
  EXPECT_EQ(httpErrors(), want);
}

TEST_F(RoutesTest, StreamingRouteSeesNoBodyUnlessTheGuardAccepts) {
  // 1 << 20 is 1048576, the byte count that the accepted upload must report.
  const std::string body(1 << 20, 'j');
  // `extra` is placed among the headers, so each line in it has to bring its own line end. No
  // "Connection: close" is sent, which leaves it to the server whether the connection goes on.
  auto upload = [&](const std::string& extra) {
    return "POST /api/import HTTP/1.1\r\nHost: " + host() + "\r\n" + extra +
           "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  struct Case {
    std::string extra;
    std::string response;
  };
  const Case cases[] = {
      {"", errorBody("不正な操作トークンです")},
      {"X-Tov-Token: " + kToken + "\r\nOrigin: null\r\n", errorBody("他のWebサイトからの操作は拒否されました")},
      {"X-Tov-Token: " + kToken + "\r\n", "{\"bytes\":1048576}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    // Each case gets a new connection, because a refusal ends the one it came on.
    Connection conn(port_);
    ASSERT_TRUE(conn.send(upload(c.extra)));
    std::string first = conn.response();
    EXPECT_TRUE(endsWith(first, "\r\n\r\n" + c.response)) << first;
    // A body read to its end leaves the connection to the next request; a
    // refused one is never read, and the connection ends with the answer.
    bool accepted = c.response == "{\"bytes\":1048576}\n";
    (void)conn.send(nextRequest(host()));
    // The follow-up request asks for a close, so this read ends in both cases: with one 200 after
    // the accepted upload and with nothing after a refused one. The result of sending it is
    // ignored, as the server may have closed already.
    std::string second = conn.rest();
    EXPECT_EQ(statusesIn(second), accepted ? std::vector<int>{200} : std::vector<int>{}) << second.substr(0, 300);
  }
  EXPECT_EQ(importCalls_.load(), 1) << "only the accepted upload reaches the handler";
}

// The three paths stand for a refusal by the guard, an unknown path and a known path with the
// wrong method. All of them leave a body behind that no handler asked for.
TEST_F(RoutesTest, BodyOfRefusedOrUnroutedPostIsLeftUnreadAndEndsTheConnection) {
  const std::string body(300000, 'b');
  struct Case {
    std::string path;
    int status;
  };
  for (const Case& c : {Case{"/api/echo", 403}, Case{"/nope", 405}, Case{"/api/stats", 405}}) {
    SCOPED_TRACE(c.path);
    Connection conn(port_);
    ASSERT_TRUE(conn.send("POST " + c.path + " HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
    std::string answer = conn.response();
    EXPECT_EQ(statusesIn(answer), std::vector<int>{c.status});
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    // The body's bytes are never taken for the next request.
    (void)conn.send(nextRequest(host()));
    // If the unread bytes were parsed as a request, an error answer would appear here, and if they
    // were skipped, the 200 of the follow-up would.
    EXPECT_EQ(statusesIn(conn.rest()), std::vector<int>{});
  }
}

TEST_F(RoutesTest, OversizedHeaderIsAnsweredWithAnErrorAndServingGoesOn) {
  Connection conn(port_);
  // Host and token are valid, so the one oversized header line is the reason for the refusal.
  ASSERT_TRUE(conn.send("GET /api/stats HTTP/1.1\r\nHost: " + host() + "\r\nX-Tov-Token: " + kToken +
                        "\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n"));
  std::string raw = conn.response();
  // Fatal, because the next check takes the first element.
  ASSERT_EQ(statusesIn(raw).size(), 1u) << raw;
  EXPECT_EQ(statusesIn(raw)[0], 431);
  EXPECT_TRUE(endsWith(raw, errorBody("リクエストヘッダーが大きすぎます"))) << raw;
  // Uses a new connection, so it tests the server and not the one that was refused.
  auto res = client()->Get("/api/stats", {{"Host", host()}, {"X-Tov-Token", kToken}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(RoutesTest, LongRequestsDoNotStarveOthers) {
  // More concurrent long requests than a small default pool would hold, each
  // started once the one before is inside its handler.
  std::vector<std::thread> waiting;
  for (int i = 1; i <= kBlocked; ++i) {
    waiting.emplace_back([this] {
      // Each thread makes a client of its own, and so a connection of its own.
      auto res = client()->Get("/api/block", {{"Host", host()}, {"X-Tov-Token", kToken}});
      EXPECT_TRUE(res && res->status == 200);
    });
    // The check under the mutex also covers a handler that arrived before the wait began, when its
    // notification has already passed.
    std::unique_lock<std::mutex> lock(blockedMu_);
    // Bounded only so that a starved pool fails the test instead of hanging it.
    ASSERT_TRUE(blockedCv_.wait_for(lock, std::chrono::seconds(60), [&] { return blocked_ == i; }))
        << "request " << i << " never reached its handler";
  }
  // The thirteenth request has to be answered while twelve are still held in their handlers.
  auto res = client()->Get("/api/stats", {{"Host", host()}, {"X-Tov-Token", kToken}});
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  // Must come before the joins, since the threads wait for answers that depend on it.
  release_.notify();
  for (auto& t : waiting) t.join();
}

TEST_F(RoutesTest, TricklingHeadersEndAtTheirDeadlineAndDoNotStarveOthers) {
  // Limits the time for the headers as a whole and is set before the connections open.
  server_->httpServer.setHeaderTimeout(std::chrono::milliseconds(300));
  // More trickling connections than the handler pool has threads, each
  // sending one header byte well within the per-read timeout.
  std::vector<std::unique_ptr<Connection>> trickling;
  for (int i = 0; i < 40; ++i) {
    trickling.push_back(std::make_unique<Connection>(port_));
    // The blank line that ends the headers is left out, so the server keeps waiting for more.
    ASSERT_TRUE(trickling.back()->send("GET /api/stats HTTP/1.1\r\nHost: " + host() + "\r\n"));
  }
  std::atomic<bool> answered{false};
  std::thread trickle([&] {
    // Bounded so that a server that never cuts them still ends the test.
    for (int round = 0; round < 400 && !answered; ++round) {
      // A byte every 50 ms keeps single reads from timing out, but the 300 ms for all headers are
      // over after about six rounds. Sending fails once the server has closed, and that is
      // expected.
      for (auto& conn : trickling) (void)conn->send("X");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto c = client();
  c->set_read_timeout(15, 0);
  auto res = c->Get("/api/stats", {{"X-Tov-Token", kToken}});
  // The thread is stopped and joined before the fatal check, which would otherwise leave the test
  // while it still runs.
  answered = true;
  trickle.join();
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  for (auto& conn : trickling) {
    // The server closed every one of them; none got an answer but an error.
    for (int status : statusesIn(conn->rest())) EXPECT_EQ(status, 400);
  }
}

// Linux only: the server's end of the connection is found among the
// process's descriptors in /proc/self/fd.
#ifndef _WIN32
TEST_F(RoutesTest, AcceptedConnectionsSendWithoutDelay) {
  Connection conn(port_);
  // Leaves the connection open after the answer, as the server's socket must still exist when the
  // search begins.
  ASSERT_TRUE(conn.send("GET /api/stats HTTP/1.1\r\nHost: " + host() + "\r\nX-Tov-Token: " + kToken + "\r\n\r\n"));
  ASSERT_EQ(statusesIn(conn.response()), std::vector<int>{200});
  // The server's end of this keep-alive connection is one of this process's
  // descriptors: the one on the server port whose peer is our socket.
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  // The port of our own socket is how the server's end will be recognised.
  ASSERT_EQ(::getsockname(conn.handle(), reinterpret_cast<sockaddr*>(&mine), &len), 0);
  int found = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // The entries in this directory are named after the descriptor numbers.
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{}, peer{};
    socklen_t a = sizeof local, b = sizeof peer;
    // Both ends belong to this process, but only the server's has the server port as its local
    // one. Files and pipes fail the first call, and the listening socket has no peer and fails the
    // second. The two peer ports are both in network byte order and are compared as they are,
    // while port_ needs ntohs on the other side.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &a) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port_ || peer.sin_port != mine.sin_port) {
      continue;
    }
    // Starts at 0, so an option that is not set fails the check.
    int nodelay = 0;
    socklen_t n = sizeof nodelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &n), 0);
    EXPECT_NE(nodelay, 0) << "small answers would wait for the peer's delayed acknowledgement";
    ++found;
  }
  // A count of 0 would mean that the option was never looked at.
  EXPECT_EQ(found, 1);
}
#endif

TEST(JsonResponse, WritesCompactJsonWithTheFixedHeaders) {
  httplib::Response res;
  // All three headers are set beforehand: the two that errResponse fixes must be replaced, and the
  // third must survive.
  res.set_header("Content-Disposition", "attachment; filename=\"x.json\"");
  res.set_header("Content-Type", "text/plain");
  res.set_header("Cache-Control", "max-age=60");
  errResponse(res, 409, "<a&b>");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, "{\"error\":\"\\u003ca\\u0026b\\u003e\"}\n");
  // The library can hold several headers of one name, so the count shows that the old value was
  // replaced and not joined by a second.
  EXPECT_EQ(res.get_header_value_count("Content-Type"), 1u);
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.get_header_value_count("Cache-Control"), 1u);
  EXPECT_EQ(res.get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(res.get_header_value("Content-Disposition"), "attachment; filename=\"x.json\"");
}

TEST(ServerLifecycle, StopBeforeServeMakesServeReturnAtOnce) {
  Server s("", kToken, "");
  ASSERT_TRUE(s.listen(0, Router()).ok());
  // Comes before serve() on purpose: the request to stop has to be remembered, or serve() would
  // block here for good.
  s.shutdown();
  EXPECT_TRUE(s.serve().ok());
  // The signal that the shutdown is complete must be given even though nothing was ever served.
  EXPECT_TRUE(s.shutdownDone.notified());
}

TEST(ServerLifecycle, SecondListenerOnTheSamePortFails) {
  Server first("", kToken, "");
  ASSERT_TRUE(first.listen(0, Router()).ok());
  // Takes the port that the system gave to the first server, which stays in scope and keeps it
  // occupied.
  int port = std::stoi(first.address.substr(first.address.find(':') + 1));
  Server second("", kToken, "");
  Error e = second.listen(port, Router());
  EXPECT_EQ(e.message(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": address already in use");
  Server bad("", kToken, "");
  // Ports end at 65535, so 70000 gets a message of its own.
  EXPECT_EQ(bad.listen(70000, Router()).message(), "listen tcp 127.0.0.1:70000: invalid port");
}

}  // namespace
}  // namespace tov
