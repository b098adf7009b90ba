/*
 * Checks address keys, script evaluation and page captures. Evaluation runs against a fake
 * DevTools endpoint with canned answers; captures run in a launched browser that loads pages from
 * a fixture site. A capture test usually registers a page under a path, captures its address and
 * compares the returned state or error. Many messages are compared as whole strings, so rewording
 * one in the browser code means changing it here too.
 */
#include "browser/page_capture.h"

#include <gtest/gtest.h>

#include <thread>

#include "browser/visual_browser.h"
#include "core/text.h"
#include "core/urls.h"
#include "platform/platform.h"
#include "tests/support/browser_env.h"
#include "tests/support/fake_cdp_server.h"
#include "tests/support/fixture_pages.h"

namespace tov {
namespace {

using std::chrono::milliseconds;
using testsupport::FakeCDPConn;
using testsupport::FakeCDPServer;
using testsupport::FixtureRequest;
using testsupport::FixtureResponse;
using testsupport::FixtureSite;
using testsupport::TranscriptPage;

TEST(PageAddressKey, DropsQueryFragmentAndOneTrailingSlash) {
  const std::string base = FixtureSite::url("/jp/transcript/12");
  // The variant "/?a=1#x" shows that the slash is removed after the query is cut, and "#frag?q"
  // that a "?" inside a fragment does no harm. The padded one relies on canonicalURL, since
  // pageAddressKey itself trims nothing.
  for (const std::string& s : {base, base + "/", base + "?a=1", base + "#top", base + "/?a=1#x", " " + base + " ",
                               base + "#frag?q"}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(pageAddressKey(s), base);
  }
  // Input that is no page address comes back unchanged, as the function has no way to report an
  // error.
  EXPECT_EQ(pageAddressKey(""), "");
  EXPECT_EQ(pageAddressKey("about:blank"), "about:blank");
}

// Evaluation answers from a fake DevTools endpoint: the rules that decide
// between a value, a thrown probe and a failed call.
TEST(Evaluate, AnswersBecomeValuesOrTheirErrors) {
  struct Case {
    std::string name;
    std::string result;  // the "result" of the Runtime.evaluate answer; empty: an error answer
    // Holds the value's JSON text when the call succeeds, or the error message when it fails.
    std::string evalValue;
    // The expected error message; empty means that the read must succeed.
    std::string readRendered;
  };
  const std::string threw = R"({"result":{"type":"object","subtype":"error"},"exceptionDetails":{"text":"Uncaught"}})";
  // Both calls get the same answer but may judge it differently. An undefined result is an error
  // for evalValue, while readRendered accepts it. With "textJPMarkers":"many", evalValue returns
  // the JSON without looking inside, and readRendered fails because that field decodes into an
  // int. An error answer reaches both callers with its message unchanged.
  const Case cases[] = {
      {"value", R"({"result":{"type":"object","value":{"text":"a\nJP","title":"T","domJPLines":["x"]}}})",
       R"({"text":"a\nJP","title":"T","domJPLines":["x"]})", ""},
      {"threw", threw, "表示ページでDOM検査を実行できませんでした", "ページ本文の読み取り時にブラウザーで例外が発生しました"},
      {"no value", R"({"result":{"type":"undefined"}})", "表示ページでDOM検査を実行できませんでした", ""},
      {"wrong shape", R"({"result":{"type":"object","value":{"textJPMarkers":"many"}}})", R"({"textJPMarkers":"many"})",
       "JSONの型が違います: 整数が必要です（文字列）"},
      {"call error", "", "Cannot find context with specified id", "Cannot find context with specified id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCDPServer server([&](FakeCDPConn& conn) {
      // One command comes from evalValue and one from readRendered. A call that sent a second
      // evaluation would take the answer meant for the other.
      for (int i = 0; i < 2; ++i) {
        std::string command;
        int id = conn.readCommandId(&command);
        EXPECT_TRUE(contains(command, R"("method":"Runtime.evaluate","params":{"expression":)"));
        // With returnByValue the browser puts the object itself into the answer instead of a
        // handle to it. Matching up to the closing braces also shows that nothing follows the
        // params.
        EXPECT_TRUE(endsWith(command, R"(,"returnByValue":true,"awaitPromise":false}})"));
        conn.sendFrame(1, c.result.empty()
                              ? "{\"id\":" + std::to_string(id) + R"(,"error":{"message":"Cannot find context with specified id"}})"
                              : "{\"id\":" + std::to_string(id) + ",\"result\":" + c.result + "}");
      }
    });
    // No browser process is started; a connection to the fake server is all that these two calls
    // need.
    visualBrowser b;
    auto ws = dialCDP(Context::background(), server.address());
    ASSERT_TRUE(ws.ok());
    b.ws = std::move(ws).value();
    auto v = b.evalValue(Context::background(), "document.title");
    EXPECT_EQ(v.ok() ? *v : v.error().message(), c.evalValue);
    auto r = b.readRendered(Context::background());
    if (c.readRendered.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.readRendered);
    }
    b.Close();
  }
}

// Real-browser tests run at the faster pace of fastBrowserTimings().
class PageCaptureTest : public testsupport::LaunchedBrowserTest {
 protected:
  // Registers the page before returning its address, so the result can be passed straight to a
  // capture.
  std::string page(const std::string& path, const std::string& html) {
    site().setPage(path, html);
    return FixtureSite::url(path);
  }
};

TEST_F(PageCaptureTest, ReadsElementAndStyleBadges) {
  TranscriptPage element = testsupport::simplePage();
  TranscriptPage drawn = testsupport::simplePage();
  drawn.badge = TranscriptPage::kStyleBadge;
  struct Case {
    std::string name;
    TranscriptPage page;
    // Only the element badge shows up as marker lines in the page text, hence 2 against 0. The DOM
    // marker count and the lines found must be the same for both kinds.
    int textMarkers;
  };
  const Case cases[] = {{"element", element, 2}, {"style", drawn, 0}};
  // Gives each case its own path, 100 and then 101, so a page left from the previous case cannot
  // pass for the requested one.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = page("/jp/transcript/10" + std::to_string(n++), testsupport::transcriptHTML(c.page));
    auto s = browser->capture(ctx, url);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->Title, "Spring Event");
    EXPECT_EQ(s->Location, url);
    EXPECT_EQ(s->Ready, "complete");
    EXPECT_EQ(s->TextJPMarkers, c.textMarkers);
    EXPECT_EQ(s->DOMJPMarkers, 2);
    EXPECT_EQ(s->DOMJPLines, (std::vector<std::string>{"よろしくお願いします！", "春の風が吹いた。"}));
    EXPECT_TRUE(contains(s->Text, "トレーナー\n")) << s->Text;
    // Pins the line breaks as well: the Japanese line, the "MTL" line and the translation must
    // follow each other directly.
    EXPECT_TRUE(contains(s->Text, "よろしくお願いします！\nMTL\nNice to meet you!")) << s->Text;
    EXPECT_FALSE(contains(s->Text, "\r"));
  }
}

// A page whose first line is set anew each time the probe reads the page
// text: `steps[i]` for read i+1 (the last step repeats), an empty step hides
// the transcript. The title counts the reads.
TranscriptPage pageChangingPerRead(const std::vector<std::string>& steps) {
  std::string list;
  // The steps are put between single quotes without escaping, so they must not contain quotes,
  // backslashes or line breaks.
  for (const auto& step : steps) list += (list.empty() ? "" : ", ") + ("'" + step + "'");
  TranscriptPage p = testsupport::simplePage();
  // The getter sits on document.body itself and hides the inherited innerText; the saved
  // descriptor still yields the real text after the change. With three steps, read 4 takes index
  // min(4, 3) - 1 = 2, which is the third step again.
  p.extraBody = "<script>(function () {\n"
                "  var own = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'innerText');\n"
                "  var steps = [" + list + "], reads = 0;\n"
                "  Object.defineProperty(document.body, 'innerText', {get: function () {\n"
                "    var step = steps[Math.min(++reads, steps.length) - 1];\n"
                "    document.getElementById('transcript').style.display = step === '' ? 'none' : '';\n"
                "    if (step !== '') document.querySelector('.jp-text').textContent = step;\n"
                "    document.title = 'reads ' + reads;\n"
                "    return own.get.call(this);\n"
                "  }});\n"
                "})();</script>";
  return p;
}

TEST_F(PageCaptureTest, ReturnsOnlyAfterTwoEqualReadsInARow) {
  struct Case {
    std::string name;
    TranscriptPage page;
    std::string title;  // how many reads it took
    std::string firstLine;
  };
  // In the first case reads 1 to 3 all differ and read 4 repeats read 3, so it takes four. In the
  // second, reads 1 and 3 are equal but not adjacent, so only read 4 completes a pair. A settled
  // page needs two. The title changes at every read, so a differing title must not count as a
  // difference.
  const Case cases[] = {
      {"changes twice", pageChangingPerRead({"まだ変わります。その一。", "まだ変わります。その二。", "最後の台詞です。"}),
       "reads 4", "最後の台詞です。"},
      // A read without JP lines in between starts the count afresh.
      {"blank read", pageChangingPerRead({"最後の台詞です。", "", "最後の台詞です。"}), "reads 4", "最後の台詞です。"},
      {"settled", pageChangingPerRead({"最後の台詞です。"}), "reads 2", "最後の台詞です。"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = browser->capture(ctx, page("/jp/transcript/20" + std::to_string(n++), testsupport::transcriptHTML(c.page)));
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->Title, c.title);
    // Stops the case here if there are no lines, because the next check reads element 0.
    ASSERT_FALSE(s->DOMJPLines.empty());
    EXPECT_EQ(s->DOMJPLines[0], c.firstLine);
  }

  // A transcript that appears late is waited for.
  TranscriptPage slow = testsupport::simplePage();
  slow.renderDelayMs = 900;
  auto start = std::chrono::steady_clock::now();
  auto s = browser->capture(ctx, page("/jp/transcript/210", testsupport::transcriptHTML(slow)));
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The bound of 1200 ms is longer than the render delay alone, so a capture that returned as soon
  // as the text appeared would fail.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(900 + 300));
  EXPECT_EQ(s->DOMJPLines, (std::vector<std::string>{"よろしくお願いします！", "春の風が吹いた。"}));
}

TEST_F(PageCaptureTest, CountsALocationWithQueryFragmentOrSlashAsTheRequestedPage) {
  TranscriptPage p = testsupport::simplePage();
  // replaceState changes the address without loading anything. The slash, query and fragment all
  // vanish in the address key, so the page still counts as the requested one, while Location keeps
  // the full address.
  p.extraBody = "<script>history.replaceState(null, '', location.pathname + '/?from=list#line-2');</script>";
  const std::string url = page("/jp/transcript/300", testsupport::transcriptHTML(p));
  auto s = browser->capture(ctx, url);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->Location, url + "/?from=list#line-2");
}

TEST_F(PageCaptureTest, RefusesPagesItCannotTrust) {
  // A port nothing listens on, for the browser's own error page.
  int closedPort;
  {
    // Leaving this scope destroys the site, and only then does its port have no listener.
    FixtureSite spare;
    closedPort = spare.port();
  }
  TranscriptPage other = testsupport::simplePage();
  page("/jp/transcript/401", testsupport::transcriptHTML(other));
  // The redirect leads to a complete transcript page, so the refusal can come only from the
  // changed address and not from missing text.
  site().setRedirect("/jp/transcript/400", FixtureSite::url("/jp/transcript/401"));
  // The unusual capitals check that the title is matched without regard to case.
  page("/jp/transcript/402", testsupport::plainHTML("Just a MOMENT...", ""));
  TranscriptPage denied = testsupport::simplePage();
  // The denial text is added to an otherwise good transcript, so detecting it must win over having
  // found Japanese lines.
  denied.extraBody = "<p>Access Denied: you have sent too many requests.</p>";
  page("/jp/transcript/403", testsupport::transcriptHTML(denied));
  page("/jp/transcript/404", testsupport::plainHTML("Moved", "<script>location.href = 'http://127.0.0.1:" +
                                                                    std::to_string(closedPort) + "/';</script>"));
  page("/jp/transcript/405", testsupport::plainHTML("Plain page", "<p>hello</p>"));
  site().setHandler("/jp/transcript/406", [](const FixtureRequest&) {
    FixtureResponse r;
    // A 204 answer has no document to show, so the browser aborts the navigation and reports
    // net::ERR_ABORTED.
    r.status = 204;
    return r;
  });

  struct Case {
    std::string path;
    std::string want;
    // The least time a refusal must take, for verdicts that may be given only after waiting. Zero
    // sets no bound; it does not demand a quick answer.
    milliseconds atLeast;
  };
  // The message for the plain page quotes what was read: "hello" gives the 5 displayed characters,
  // and the title is not part of that count.
  const Case cases[] = {
      {"/jp/transcript/400", "ページが要求したイベントURL以外に移動しました。安全停止します", milliseconds(1500)},
      {"/jp/transcript/402", "アクセス制限・確認画面を検出しました。保存せず停止します", milliseconds(0)},
      {"/jp/transcript/403", "アクセス制限・確認画面を検出しました。保存せず停止します", milliseconds(0)},
      {"/jp/transcript/405",
       "日本語JP本文が描画されませんでした（画面タイトル: \"Plain page\"、表示文字数: 5、読込状態: complete）。JP標識（本"
       "文中0・DOM上0）、DOM本文候補0件）。Chromeの表示内容を確認してください",
       milliseconds(4000)},
      {"/jp/transcript/406", "Chromeページ移動エラー: net::ERR_ABORTED", milliseconds(0)},
      {"/jp/material/1", "許可されていないURL", milliseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto start = std::chrono::steady_clock::now();
    auto s = browser->capture(ctx, FixtureSite::url(c.path));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.want);
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.atLeast);
  }
  // The address must be refused before the browser navigates, so the site sees no request for it.
  EXPECT_EQ(site().visits("/jp/material/1"), 0);

  // The browser's error page: its title is whatever the browser shows there.
  auto error = browser->capture(ctx, FixtureSite::url("/jp/transcript/404"));
  ASSERT_FALSE(error.ok());
  EXPECT_TRUE(startsWith(error.error().message(), "Chromeがイベントページを表示できませんでした（画面タイトル: \""))
      << error.error().message();
  EXPECT_TRUE(endsWith(error.error().message(), "\"）。ネットワーク・サイト表示制限を確認してください"))
      << error.error().message();
}

TEST_F(PageCaptureTest, ACanceledCaptureReturnsWithinASecond) {
  // This page has no Japanese lines, so the capture is still waiting when the cancel comes at 800
  // ms; a plain page like this is otherwise given at least 4000 ms.
  const std::string url = page("/jp/transcript/500", testsupport::plainHTML("Waiting", "<p>loading</p>"));
  Context c = Context::withCancel(ctx);
  // Written by the canceller thread and read only after join(), so it needs no lock.
  std::chrono::steady_clock::time_point canceledAt;
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(800));
    canceledAt = std::chrono::steady_clock::now();
    c.cancel();
  });
  auto s = browser->capture(c, url);
  // Taken before join(), so that waiting for the thread is not counted as time spent in the
  // capture.
  const auto returnedAt = std::chrono::steady_clock::now();
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "context canceled");
  EXPECT_LT(returnedAt - canceledAt, milliseconds(1000));
}

TEST_F(PageCaptureTest, ABrowserKilledMidCaptureFailsItAndLeavesNothing) {
  const std::string url = page("/jp/transcript/501", testsupport::plainHTML("Waiting", "<p>loading</p>"));
  // Copied before the thread starts, so the killer does not touch the browser object while the
  // capture is using it.
  const int pid = browser->pid;
  std::thread killer([&] {
    // Once the page has been served the capture is polling it.
    while (site().visits("/jp/transcript/501") == 0) std::this_thread::sleep_for(milliseconds(10));
    // Moves the kill into the phase of repeated reads, because the message expected below is that
    // of a failed read and not of a failed navigation.
    std::this_thread::sleep_for(milliseconds(700));
    (void)platform::killProcess(pid);
  });
  auto start = std::chrono::steady_clock::now();
  auto s = browser->capture(ctx, url);
  killer.join();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(startsWith(s.error().message(), "描画状態の読み取り失敗: ")) << s.error().message();
  // It fails at the next read, not at the end of the capture's time limit
  // (loosely bounded: a busy machine must not fail it).
  EXPECT_LT(std::chrono::steady_clock::now() - start, browserTimings().captureLimit / 2);
}

TEST_F(PageCaptureTest, CaptureSourceReadsVisibleSourceLinks) {
  const std::string origin = sourceOrigin();
  // The list mixes links to keep with ones to drop: a repeat of transcript 1 that differs only in
  // its fragment, a path outside "/jp/", another host, the source host over plain HTTP, and two
  // links hidden by style.
  const std::string url = page(
      "/jp/support/7",
      testsupport::listingHTML(
          "Support card",
          {{"/jp/transcript/1", "First event"},
           {origin + "/jp/transcript/2?lang=en#top", "Second event"},
           {"/jp/transcript/1#again", "Duplicate"},
           {"/en/transcript/3", "Not Japanese"},
           {"https://elsewhere.example/jp/transcript/4", "Other site"},
           {"http://" + std::string(sourceHost()) + "/jp/transcript/5", "Plain HTTP"},
           {"../character/9", "Relative character"}},
          "<a href=\"/jp/transcript/6\" style=\"visibility:hidden\">Hidden</a>"
          "<a href=\"/jp/transcript/7\" style=\"display:none\">None</a>"
          "<a href=\"/jp/transcript/8\" title=\"Titled link\"><img alt=\"\" width=\"10\" height=\"10\"></a>"));
  auto s = browser->captureSource(ctx, url);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->URL, url);
  EXPECT_EQ(s->Title, "Support card");
  EXPECT_EQ(s->Ready, "complete");
  EXPECT_TRUE(startsWith(s->Body, "Support card\n")) << s->Body;
  // Links keep their document order, and the first title wins for a repeated address. From
  // /jp/support/7, "../character/9" resolves to /jp/character/9. The image link has no text, so
  // its title attribute is used.
  const std::vector<foundLink> want = {{origin + "/jp/transcript/1", "First event"},
                                       {origin + "/jp/transcript/2", "Second event"},
                                       {origin + "/jp/character/9", "Relative character"},
                                       {origin + "/jp/transcript/8", "Titled link"}};
  EXPECT_EQ(s->Links, want);

  // captureSource refuses a transcript address, just as capture refuses a material address above.
  EXPECT_EQ(browser->captureSource(ctx, FixtureSite::url("/jp/transcript/1")).error().message(),
            "資料ページURLが不正です");
  // The page does contain a usable link, so the access check has to win over it.
  page("/jp/support/8", testsupport::listingHTML("Checking your browser", {{"/jp/transcript/1", "x"}}));
  EXPECT_EQ(browser->captureSource(ctx, FixtureSite::url("/jp/support/8")).error().message(),
            "アクセス制限を検出、保存せず安全停止");
  // Without links the page is never taken; only the caller's limit ends the wait.
  page("/jp/support/9", testsupport::listingHTML("Empty", {}));
  auto empty = browser->captureSource(Context::withTimeout(ctx, milliseconds(1500)), FixtureSite::url("/jp/support/9"));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "context deadline exceeded");
}

}  // namespace
}  // namespace tov
