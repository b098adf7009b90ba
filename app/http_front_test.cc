// The front door over raw connections: framing as strict as the clients'
// own servers, the guard on the bytes as sent, and peers that idle, trickle
// or get refused never holding up anyone else.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "app/http_json.h"
#include "app/server.h"
#include "app/testing/raw_client.h"
#include "core/files.h"

namespace tov {
namespace {

using testing::RawClient;
using testing::statusesIn;

const std::string kToken = "00112233445566778899aabbccddeeff0011223344556677";

// The message is not escaped, so it must hold no quote or backslash.
std::string errorBody(std::string_view message) { return "{\"error\":\"" + std::string(message) + "\"}\n"; }

// Gives each test its own folder, server and serving thread, so timeouts and open connections do
// not carry over. SetUp prepares the routes, listens on port 0 for a free port, and reads the
// chosen port from the server's address before requests are built with it.
class HttpFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = makeUniqueFolder(systemTempDir(), "tov-front-").value();
    server_ = std::make_unique<Server>(folder_, kToken, "");
    Router r;
    r.get("/api/stats", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
      jsonResponse(res, 200, "{\"ok\":true}");
    });
    r.post("/api/echo", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader* body) {
      std::string text;
      // `body` may be null, and the text then stays empty. The callback returns true to ask for
      // more; a reader that gives up before the end makes `whole` false.
      bool whole = !body || (*body)([&](const char* data, size_t n) { return text.append(data, n), true; });
      if (!whole) return errResponse(res, 400, "本文を受け取れませんでした");
      JsonWriter w;
      w.beginObject().field("body", text).endObject();
      jsonResponse(res, 200, std::move(w));
    });
    // Limits far beyond every bound of these tests: only a front that keeps
    // waiting peers away from the handlers passes them.
    server_->httpServer.setHeaderTimeout(std::chrono::seconds(60));
    server_->httpServer.set_keep_alive_timeout(60);
    ASSERT_TRUE(server_->listen(0, std::move(r)).ok());
    server_->httpServer.set_read_timeout(60, 0);
    port_ = std::stoi(server_->address.substr(server_->address.find(':') + 1));
    serving_ = std::thread([this] { (void)server_->serve(); });
  }

  // serve() occupies the thread until the listener stops, so the stop comes before the join. The
  // thread is not joinable when listen failed in SetUp and the assertion left before starting it.
  void TearDown() override {
    server_->stopListening();
    if (serving_.joinable()) serving_.join();
    std::filesystem::remove_all(folder_);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // `extra` holds complete header lines, each with its own CRLF, because the CRLF added after it
  // is the blank line that ends the header. echoHead treats `fields` the same way.
  std::string stats(const std::string& extra = "") const {
    return "GET /api/stats HTTP/1.1\r\nHost: " + host() + "\r\nX-Tov-Token: " + kToken + "\r\n" + extra + "\r\n";
  }
  std::string echoHead(const std::string& fields) const {
    return "POST /api/echo HTTP/1.1\r\nHost: " + host() + "\r\nX-Tov-Token: " + kToken + "\r\n" + fields + "\r\n";
  }
  // A fresh connection's answer to /api/stats.
  std::vector<int> statsAnswer() {
    // "Connection: close" makes the server end the connection after the answer, so rest() need not
    // wait out the 60 second keep-alive. A failed send gives an empty list, which never equals
    // {200}.
    RawClient c(port_);
    if (!c.send(stats("Connection: close\r\n"))) return {};
    return statusesIn(c.rest());
  }

  std::string folder_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::thread serving_;
};

TEST_F(HttpFrontTest, FramingIsStrictAndAnErrorEndsTheConnection) {
  // Every case ends with a whole request that a lenient reading would answer
  // from the bytes left over; none of them may be answered.
  const std::string smuggled = "GET /api/stats HTTP/1.1\r\nHost: x\r\nX-Tov-Token: " + kToken + "\r\n\r\n";
  // With a body of 0 bytes the trailing request would be answered on its own; with n bytes it
  // would be swallowed as the body. Both readings give something other than the lone 400. Its Host
  // is wrong, yet even a refusal would add a second status.
  const std::string n = std::to_string(smuggled.size());
  const std::string badLength = errorBody("Content-Lengthが不正です");
  const std::string badRequest = errorBody("リクエストの形式が不正です");
  const std::string control = errorBody("ヘッダーに使えない文字が含まれています");
  const std::string coding = errorBody("対応していないTransfer-Encodingです");
  const std::string p = std::to_string(port_);
  struct Case {
    std::string name, bytes;
    std::vector<int> statuses;
    std::string body;  // the last answer's body
  };
  // Several rows are built so that a lenient reading fits the bytes exactly: "+5" is followed by
  // "hello", and "1e1", read as 10, by the ten letters of "helloworld". 9223372036854775808 is one
  // more than a signed 64-bit number holds. The NUL row places the right token before the NUL,
  // where a comparison of C strings would stop. The long target sends no blank line, so the 414
  // has to come from the request line alone. "%30" stands for the token's first character, 0.
  const Case cases[] = {
      {"two lengths", echoHead("Content-Length: 0\r\nContent-Length: " + n + "\r\n") + smuggled, {400}, badLength},
      {"a list of lengths", echoHead("Content-Length: 0, " + n + "\r\n") + smuggled, {400}, badLength},
      {"a signed length", echoHead("Content-Length: +5\r\n") + "hello" + smuggled, {400}, badLength},
      {"an exponent", echoHead("Content-Length: 1e1\r\n") + "helloworld" + smuggled, {400}, badLength},
      {"a negative length", echoHead("Content-Length: -1\r\n") + smuggled, {400}, badLength},
      {"an empty length", echoHead("Content-Length: \r\n") + smuggled, {400}, badLength},
      {"a length past 2^63", echoHead("Content-Length: 9223372036854775808\r\n") + smuggled, {400}, badLength},
      {"a name with a space", echoHead("Content-Length : 5\r\n") + "hello" + smuggled, {400}, badRequest},
      {"a folded line", echoHead("X-A: 1\r\n Content-Length: 5\r\n") + "hello" + smuggled, {400}, badRequest},
      {"a bare line feed", echoHead("Content-Length: 5\n") + "hello" + smuggled, {400}, badRequest},
      {"gzip", echoHead("Transfer-Encoding: gzip\r\n") + smuggled, {501}, coding},
      {"gzip then chunked", echoHead("Transfer-Encoding: gzip, chunked\r\n") + "0\r\n\r\n" + smuggled, {501}, coding},
      {"two codings", echoHead("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n" + smuggled,
       {501}, coding},
      {"a NUL in the token", "GET /api/stats HTTP/1.1\r\nHost: " + host() + "\r\nX-Tov-Token: " + kToken +
                                 std::string(1, '\0') + "x\r\n\r\n" + smuggled,
       {400}, control},
      {"a control byte", stats("X-A: a\x01z\r\n") + smuggled, {400}, control},
      {"a DEL byte", stats("X-A: a\x7fz\r\n") + smuggled, {400}, control},
      {"two Hosts", stats("Host: evil.example\r\n") + smuggled, {400}, errorBody("Hostヘッダーが複数あります")},
      {"an unknown method", "BREW /api/stats HTTP/1.1\r\nHost: " + host() + "\r\n\r\n" + smuggled, {400}, badRequest},
      {"a long target", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n", {414},
       errorBody("リクエストURIが長すぎます")},
      // The guard compares the bytes as sent: nothing is percent-decoded.
      {"an encoded Host", "GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1%3A" + p + "\r\nX-Tov-Token: " + kToken +
                              "\r\nConnection: close\r\n\r\n",
       {403}, errorBody("Hostを拒否しました")},
      {"an encoded token", "GET /api/stats HTTP/1.1\r\nHost: " + host() + "\r\nX-Tov-Token: %30" + kToken.substr(1) +
                               "\r\nConnection: close\r\n\r\n",
       {403}, errorBody("不正な操作トークンです")},
      {"an encoded Origin", echoHead("Origin: http://127.0.0.1%3A" + p + "\r\nContent-Length: 2\r\nConnection: close\r\n") +
                                "hi",
       {403}, errorBody("他のWebサイトからの操作は拒否されました")},
      // Accepted forms: a lone "chunked" wins over Content-Length (and such a
      // connection closes after its answer), repeats of one length count once,
      // HTTP/1.0 has no transfer codings, and requests may come back to back.
      {"chunked over a length", echoHead("Transfer-Encoding: Chunked\r\nContent-Length: 3\r\n") +
                                    "5\r\nhello\r\n0\r\n\r\n" + smuggled,
       {200}, "{\"body\":\"hello\"}\n"},
      {"a repeated length", echoHead("Content-Length: 5\r\nContent-Length: 5\r\nConnection: close\r\n") + "hello",
       {200}, "{\"body\":\"hello\"}\n"},
      {"HTTP/1.0 with a coding", "POST /api/echo HTTP/1.0\r\nHost: " + host() + "\r\nX-Tov-Token: " + kToken +
                                     "\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nhello",
       {200}, "{\"body\":\"hello\"}\n"},
      {"back to back", stats() + echoHead("Content-Length: 2\r\n") + "hi" + stats("Connection: close\r\n"),
       {200, 200, 200}, "{\"ok\":true}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient conn(port_);
    ASSERT_TRUE(conn.send(c.bytes));
    bool closed = false;
    std::string raw = conn.rest(&closed);
    EXPECT_TRUE(closed) << "the connection stays open";
    EXPECT_EQ(statusesIn(raw), c.statuses) << raw;
    // Compares the tail of what was received, so stray bytes after the expected last body fail the
    // row.
    EXPECT_TRUE(raw.size() >= c.body.size() && raw.compare(raw.size() - c.body.size(), c.body.size(), c.body) == 0)
        << raw;
    if (c.statuses.back() >= 400) {
      EXPECT_NE(raw.find("\r\nContent-Type: application/json; charset=utf-8\r\n"), std::string::npos) << raw;
      EXPECT_NE(raw.find("\r\nConnection: close\r\n"), std::string::npos) << raw;
    }
  }
}

// Holds 160 connections open, 40 of each kind, and checks that two new ones are still answered.
// The trickle runs while those two are asked, so the slow peers are active and not merely open.
TEST_F(HttpFrontTest, IdleAndTricklingPeersDoNotDelayOthers) {
  constexpr int kEach = 40;  // more of each kind than any fixed pool of threads
  std::vector<std::unique_ptr<RawClient>> idle, afterAnswer, heads, bodies;
  for (int i = 0; i < kEach; ++i) {
    idle.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(idle.back()->connected());
    afterAnswer.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(afterAnswer.back()->send(stats()));
    ASSERT_EQ(statusesIn(afterAnswer.back()->response()), std::vector<int>{200});
    heads.push_back(std::make_unique<RawClient>(port_));
    // No blank line ends this header, and the X bytes sent later only lengthen it, so the request
    // never becomes complete.
    ASSERT_TRUE(heads.back()->send("GET /api/stats HTTP/1.1\r\nHost: " + host() + "\r\n"));
    // Accepted uploads whose bodies come a byte at a time.
    bodies.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(bodies.back()->send(echoHead("Content-Length: 100000\r\n") + "b"));
  }
  std::atomic<bool> answered{false};
  std::thread trickle([&] {
    for (int round = 0; round < 400 && !answered; ++round) {
      for (auto& c : heads) (void)c->send("X");
      for (auto& c : bodies) (void)c->send("b");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::vector<int> first = statsAnswer();
  std::vector<int> second = statsAnswer();
  // The thread is joined before anything is checked: it uses the local clients, and destroying a
  // joinable thread would end the program.
  answered = true;
  trickle.join();
  EXPECT_EQ(first, std::vector<int>{200});
  EXPECT_EQ(second, std::vector<int>{200});
}

TEST_F(HttpFrontTest, RefusedRequestIsAnsweredAndClosedWithoutItsBody) {
  struct Case {
    std::string name, head;
    int status;
  };
  // The second row has no token either but expects 405, so the method is judged before the token.
  // In the third the handler ignores the body; the connection still has to close, as unread body
  // bytes would be taken for the next request. In the last, "null" is not this server's origin,
  // and the client sends no body at all while it waits to be told to go on.
  const Case cases[] = {
      {"no token", "POST /api/echo HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 100000\r\n\r\n", 403},
      {"no such method", "POST /api/stats HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 100000\r\n\r\n", 405},
      {"a body on a read", stats("Content-Length: 100000\r\n"), 200},
      {"the client waits to send", echoHead("Origin: null\r\nExpect: 100-continue\r\nContent-Length: 100000\r\n"),
       403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient conn(port_);
    // One byte of a long body; the rest never comes.
    ASSERT_TRUE(conn.send(c.head + (c.name == "the client waits to send" ? "" : "b")));
    bool closed = false;
    std::string raw = conn.rest(&closed);
    EXPECT_TRUE(closed) << "the connection waits for the body";
    EXPECT_EQ(statusesIn(raw), std::vector<int>{c.status}) << raw;
    EXPECT_NE(raw.find("\r\nConnection: close\r\n"), std::string::npos) << raw;
  }
}

TEST_F(HttpFrontTest, RequestMustArriveWholeByItsDeadline) {
  // Set before the connection is opened. At one byte every 50 ms the 300 ms are over after about
  // six bytes, while the 60 second read timeout never comes near.
  server_->httpServer.setRequestTimeout(std::chrono::milliseconds(300));
  RawClient conn(port_);
  ASSERT_TRUE(conn.send(echoHead("Content-Length: 1000\r\n")));
  // A byte at a time, each well within the read timeout, until the server
  // ends the connection; bounded so that a server without a deadline ends
  // the test.
  int sent = 0;
  // At most 400 of the declared 1000 bytes are sent, so the upload cannot finish by itself. A send
  // may still succeed for a moment after the server has closed, so the count is only bounded and
  // not compared with an exact number.
  while (sent < 400 && conn.send("b")) {
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LT(sent, 400) << "the body trickled on past every deadline";
  bool closed = false;
  std::string raw = conn.rest(&closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(statusesIn(raw), std::vector<int>{400}) << raw;
}

}  // namespace
}  // namespace tov
