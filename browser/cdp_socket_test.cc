/*
 * Runs dialCDP and cdpSocket against a scripted FakeCDPServer and compares results, error texts
 * and wire details. The server is given a script that reads commands and sends frames and, where
 * the opening answer matters, a function that builds that answer from the accept value. Script and
 * client calls must keep the same order, since each side waits for the other. Sockets are declared
 * after their server, so they close first and a script blocked in readFrame can end.
 */
#include "browser/cdp_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "browser/visual_browser.h"
#include "tests/support/fake_cdp_server.h"

namespace tov {
namespace {

using testsupport::ClientFrame;
using testsupport::FakeCDPConn;
using testsupport::FakeCDPServer;
using std::chrono::milliseconds;

// Short limits so no test waits through the real ones.
class CdpSocketTest : public ::testing::Test {
 protected:
  // The silent-server cases run into these two limits, and the time bounds asserted in the tests
  // are chosen around them, so change them together.
  void SetUp() override {
    browserTimings t;
    t.callLimit = milliseconds(1500);
    t.handshake = milliseconds(300);
    setBrowserTimingsForTest(&t);
  }
  void TearDown() override { setBrowserTimingsForTest(nullptr); }

  std::unique_ptr<cdpSocket> dial(const FakeCDPServer& server) {
    auto s = dialCDP(ctx, server.address());
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(s).value() : nullptr;
  }

  Context ctx = Context::background();
};

// The result is inserted as raw JSON, so a string needs its own quotes: answer(1, "{}") gives
// {"id":1,"result":{}}.
std::string answer(int id, std::string_view result) {
  return "{\"id\":" + std::to_string(id) + ",\"result\":" + std::string(result) + "}";
}

TEST_F(CdpSocketTest, HandshakeSendsTheOpeningRequestAndChecksTheAccept) {
  FakeCDPServer server([](FakeCDPConn&) {});
  auto s = dial(server);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sequence(), 0);
  const std::string& req = server.request();
  const std::string port = std::to_string(server.port());
  const std::string head = "GET /devtools/page/FAKE HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Key: ";
  ASSERT_EQ(req.substr(0, head.size()), head);
  EXPECT_EQ(req.size(), head.size() + 24 + 4);  // a 24-character key, then the empty line
  EXPECT_EQ(req.substr(req.size() - 4), "\r\n\r\n");
}

TEST_F(CdpSocketTest, HandshakeFailures) {
  struct Case {
    const char* name;
    FakeCDPServer::Handshake handshake;
    std::string want;
  };
  const Case cases[] = {
      {"status", [](const std::string&, const std::string&) { return std::string("HTTP/1.1 403 Forbidden\r\n\r\n"); },
       "WebSocket handshake HTTP 403"},
      {"accept",
       [](const std::string&, const std::string& accept) {
         // One changed character keeps the length right, so only a comparison of the content can
         // catch it.
         std::string wrong = accept;
         wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
         return FakeCDPServer::switchingProtocols(wrong);
       },
       "WebSocket応答検証に失敗"},
      {"accept case",
       [](const std::string&, const std::string& accept) {
         // Base64 is case-sensitive, so a comparison that ignores case, as for header names, would
         // wrongly accept this.
         std::string lower = accept;
         for (char& c : lower) c = static_cast<char>(std::tolower(c));
         return FakeCDPServer::switchingProtocols(lower);
       },
       "WebSocket応答検証に失敗"},
      {"silence", [](const std::string&, const std::string&) { return std::string(); }, "i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCDPServer server([](FakeCDPConn& conn) {
      ClientFrame f;
      conn.readFrame(&f);  // hold the connection until the client gives up
    }, c.handshake);
    auto s = dialCDP(ctx, server.address());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.want);
  }
}

TEST_F(CdpSocketTest, OnlyTheLoopbackAddressIsDialled) {
  // A listener on the port the refused addresses name: nothing may connect.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Once listening, the kernel completes connections without accept(), so an attempt to connect
  // would leave the descriptor readable for the poll below.
  ASSERT_EQ(::listen(fd, 4), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  for (std::string address : {"ws://localhost:" + port + "/devtools/page/X", "ws://[::1]:" + port + "/x",
                              "wss://127.0.0.1:" + port + "/x", "http://127.0.0.1:" + port + "/x",
                              "ws://127.0.0.2:" + port + "/x", "ws://127.0.0.1.example:" + port + "/x"}) {
    SCOPED_TRACE(address);
    auto s = dialCDP(ctx, address);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "DevToolsは127.0.0.1だけに接続できます");
  }
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 50), 0) << "a refused address was connected to";
  ::close(fd);

  auto bad = dialCDP(ctx, "127.0.0.1:9222/devtools");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "parse \"127.0.0.1:9222/devtools\": missing protocol scheme");
}

TEST_F(CdpSocketTest, FramesSentUseTheThreeLengthFormsAndAreMasked) {
  struct Case {
    size_t size;
    int lengthBytes;
  };
  // Sizes on both sides of each switch: up to 125 the length fits the basic header, 126 to 65535
  // take 2 extra bytes, and 65536 upward take 8.
  const Case cases[] = {{0, 0}, {125, 0}, {126, 2}, {65535, 2}, {65536, 8}, {300000, 8}};
  std::vector<ClientFrame> got;
  {
    // `got` is filled by the script and may be read only after this block: leaving it closes the
    // client first, which makes readFrame return false, and then destroys the server.
    FakeCDPServer server([&](FakeCDPConn& conn) {
      ClientFrame f;
      while (conn.readFrame(&f)) got.push_back(f);
    });
    auto s = dial(server);
    ASSERT_TRUE(s);
    for (const auto& c : cases) {
      std::string payload(c.size, 'x');
      // A letter that depends on the position makes a lost, shifted or wrongly unmasked byte
      // visible; index 26 starts again at 'a'.
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
      ASSERT_FALSE(s->writeFrame(kOpText, payload));
    }
    EXPECT_EQ(s->writeFrame(kOpText, std::string(kCDPFrameLimit + 1, 'x')).message(), "WebSocket送信上限を超過");
  }  // the client closes, the server's reader ends
  // Equal counts also show that the oversized write sent no frame.
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(cases[i].size);
    EXPECT_EQ(got[i].lengthBytes, cases[i].lengthBytes);
    EXPECT_TRUE(got[i].masked);
    EXPECT_TRUE(got[i].fin);
    EXPECT_EQ(got[i].opcode, kOpText);
    ASSERT_EQ(got[i].payload.size(), cases[i].size);
    for (size_t j = 0; j < got[i].payload.size(); ++j) {
      if (got[i].payload[j] != static_cast<char>('a' + j % 26)) FAIL() << "payload differs at " << j;
    }
  }
}

// The first call gets four messages it must pass over before its real answer. The later three get
// an empty object, an answer with neither result nor error, and an error.
TEST_F(CdpSocketTest, CallSkipsEventsStaleAnswersAndGarbageAndMatchesItsId) {
  std::string command;
  FakeCDPServer server([&](FakeCDPConn& conn) {
    int id = conn.readCommandId(&command);
    conn.sendFrame(kOpText, R"({"method":"Page.frameNavigated","params":{}})");
    conn.sendFrame(kOpText, answer(id - 1, "{\"stale\":true}"));
    conn.sendFrame(kOpText, "not json at all");
    // The id is the string "1", not the number 1, and so must not match.
    conn.sendFrame(kOpText, R"({"id":"1","result":{}})");
    conn.sendFrame(kOpText, answer(id, R"({"value": [1, 2]})"));
    id = conn.readCommandId();
    conn.sendFrame(kOpText, answer(id, "{}"));
    id = conn.readCommandId();
    conn.sendFrame(kOpText, "{\"id\":" + std::to_string(id) + "}");
    id = conn.readCommandId();
    conn.sendFrame(kOpText, "{\"id\":" + std::to_string(id) + R"(,"error":{"code":-32000,"message":"Cannot navigate"}})");
  });
  auto s = dial(server);
  ASSERT_TRUE(s);
  auto r = s->call(ctx, "Runtime.evaluate", R"({"expression":"1 < 2"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, R"({"value": [1, 2]})");
  EXPECT_EQ(command, R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"1 < 2"}})");
  auto empty = s->call(ctx, "A", "{}");
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(*empty, "{}");
  EXPECT_EQ(s->call(ctx, "B", "{}").error().message(), "空のCDP応答");
  EXPECT_EQ(s->call(ctx, "C", "{}").error().message(), "Cannot navigate");
  EXPECT_EQ(s->sequence(), 4);
}

TEST_F(CdpSocketTest, ReadsLengthFormsFragmentsAndAnswersPingsWhileWaiting) {
  // 65543 bytes, more than the 2-byte length form can hold, so the second answer needs the 8-byte
  // form.
  const std::string big(65536 + 7, 'y');
  std::vector<ClientFrame> pongs;
  FakeCDPServer server([&](FakeCDPConn& conn) {
    int id = conn.readCommandId();
    conn.sendFrame(kOpPing, "are you there");
    ClientFrame f;
    // The script waits here for the pong before it sends the answer, so the client has to reply
    // from within the waiting call.
    if (conn.readFrame(&f)) pongs.push_back(f);
    conn.sendFrame(kOpPong, "unasked");  // dropped
    conn.sendFrame(kOpBinary, "bin");    // dropped
    // The answer in three pieces: 126 bytes in the 2-byte form, then 127, then the rest.
    std::string whole = answer(id, "\"" + std::string(300, 'z') + "\"");
    // The whole is 320 bytes, cut into 126, 127 and 67. Only the first piece carries the text
    // opcode and only the last sets the final flag.
    conn.sendFrame(kOpText, whole.substr(0, 126), false);
    conn.sendFrame(kOpContinuation, whole.substr(126, 127), false);
    conn.sendFrame(kOpContinuation, whole.substr(253), true);
    id = conn.readCommandId();
    conn.sendFrame(kOpText, answer(id, "\"" + big + "\""));
  });
  auto s = dial(server);
  ASSERT_TRUE(s);
  auto r = s->call(ctx, "A", "{}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "\"" + std::string(300, 'z') + "\"");
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].opcode, kOpPong);
  EXPECT_EQ(pongs[0].payload, "are you there");
  EXPECT_TRUE(pongs[0].masked);
  auto r2 = s->call(ctx, "B", "{}");
  ASSERT_TRUE(r2.ok()) << r2.error().message();
  EXPECT_EQ(r2->size(), big.size() + 2);
}

TEST_F(CdpSocketTest, BadFramesFailWithTheirErrors) {
  struct Case {
    const char* name;
    std::function<void(FakeCDPConn&)> send;
    std::string want;
  };
  // In the oversized message each frame is within the limit, but 10 bytes plus kCDPFrameLimit - 5
  // make kCDPFrameLimit + 5, so the sum has to be checked before the second payload is awaited.
  // The silent case ends at the 1500 ms call limit.
  const Case cases[] = {
      {"masked", [](FakeCDPConn& c) { c.sendFrame(kOpText, "{}", true, true); },
       "CDPサーバーからのマスクされたフレーム"},
      // Only the header arrives: the limit must be checked before reading on.
      {"oversized", [](FakeCDPConn& c) { c.sendHeader(kOpText, kCDPFrameLimit + 1); }, "CDP受信上限を超過"},
      {"oversized message",
       [](FakeCDPConn& c) {
         c.sendFrame(kOpText, "0123456789", false);
         c.sendHeader(kOpContinuation, kCDPFrameLimit - 5);
       },
       "CDP受信上限を超過"},
      {"close", [](FakeCDPConn& c) { c.sendFrame(kOpClose, ""); }, "EOF"},
      {"gone", [](FakeCDPConn& c) { c.close(); }, "EOF"},
      {"silence", [](FakeCDPConn& c) {}, "i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCDPServer server([&](FakeCDPConn& conn) {
      conn.readCommandId();
      c.send(conn);
      ClientFrame f;
      conn.readFrame(&f);  // wait for the client to give up
    });
    auto s = dial(server);
    ASSERT_TRUE(s);
    auto start = std::chrono::steady_clock::now();
    auto r = s->call(ctx, "A", "{}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3000));
    s.reset();
  }
}

TEST_F(CdpSocketTest, CallEndsWithItsContext) {
  FakeCDPServer server([](FakeCDPConn& conn) {
    ClientFrame f;
    while (conn.readFrame(&f)) {
    }
  });
  auto s = dial(server);
  ASSERT_TRUE(s);

  // A deadline earlier than the call's own limit ends the wait.
  Context short_ = Context::withTimeout(ctx, milliseconds(200));
  // The socket deadline and the context both expire after 200 ms, and either may be noticed first,
  // so two messages are accepted.
  auto r = s->call(short_, "A", "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message() == "i/o timeout" || r.error().message() == "context deadline exceeded")
      << r.error().message();

  // Cancellation wakes a call that is waiting for its answer.
  Context c = Context::withCancel(ctx);
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(150));
    c.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // Runs on the same socket, so the expired deadline of the previous call must not linger, or this
  // one would end with a timeout instead.
  auto r2 = s->call(c, "B", "{}");
  // Joined before the assertion, because a failing ASSERT returns and destroying a joinable thread
  // ends the process.
  canceller.join();
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
  s.reset();
}

TEST_F(CdpSocketTest, BytesThatArriveWithTheHandshakeAnswerAreKept) {
  FakeCDPServer server(
      [](FakeCDPConn& conn) {
        conn.readCommandId();
        ClientFrame f;
        conn.readFrame(&f);
      },
      [](const std::string&, const std::string& accept) {
        // The id is fixed at 1, the id of the first command after a handshake, because this answer
        // is written before the command exists.
        const std::string early = answer(1, R"({"early":1})");
        // Handshake answer, frame header and payload form one string, so the client may read frame
        // bytes together with the end of the handshake. If its reader dropped them, the call would
        // wait in vain, as the script sends no answer of its own.
        return FakeCDPServer::switchingProtocols(accept) + FakeCDPConn::frameHeader(kOpText, early.size(), true, false) +
               early;
      });
  auto s = dial(server);
  ASSERT_TRUE(s);
  auto r = s->call(ctx, "A", "{}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, R"({"early":1})");
  s.reset();
}

}  // namespace
}  // namespace tov
