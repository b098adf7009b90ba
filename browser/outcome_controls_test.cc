/*
 * Checks the number rules and the script text directly, then drives a launched browser through
 * fixture pages to test listing, clicking and switching. The browser tests share one pattern:
 * open() serves a page and returns its first Japanese text, and selectVisibleOutcome() takes that
 * text as the one that has to change. A test that switches again must therefore pass on the latest
 * text, not the first.
 */
#include "browser/outcome_controls.h"

#include <gtest/gtest.h>

#include "browser/visual_browser.h"
#include "core/text.h"
#include "extract/jp_extract.h"
#include "tests/support/browser_env.h"
#include "tests/support/fixture_pages.h"

namespace tov {
namespace {

using std::chrono::milliseconds;
using testsupport::FixtureSite;
using testsupport::TranscriptPage;

TEST(ValidOutcomeControls, AcceptsAtMostTwelveDistinctNumbersFromOneToTwelve) {
  struct Case {
    std::vector<int> in;
    std::vector<int> sorted;  // empty with ok false: refused
    bool ok;
  };
  const Case cases[] = {
      {{}, {}, true},
      {{3, 1, 2}, {1, 2, 3}, true},
      {{12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, true},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, {}, false},
      {{0}, {}, false},
      {{13}, {}, false},
      {{2, 2}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    // validOutcomeControls sorts in place, so it gets a copy of the constant case.
    std::vector<int> v = c.in;
    Error e = validOutcomeControls(&v);
    if (c.ok) {
      EXPECT_FALSE(e) << e.message();
      EXPECT_EQ(v, c.sorted);
    } else {
      EXPECT_EQ(e.message(), "可視結果ボタンの件数または番号が想定外です");
    }
  }
}

TEST(OutcomeScripts, PutTheNumberIntoTheProbe) {
  EXPECT_TRUE(endsWith(outcomeControlsScript(), "(0)"));
  EXPECT_TRUE(endsWith(outcomeClickScript(7), "(7)"));
  EXPECT_TRUE(startsWith(outcomeClickScript(7), browserProbe("outcome_probe.js")));
}

// Real-browser tests run at the faster pace of fastBrowserTimings().
class OutcomeControlsTest : public testsupport::LaunchedBrowserTest {
 protected:
  // Opens `page` at `path` and returns the JP text of its first display.
  std::string open(const std::string& path, const TranscriptPage& page) {
    // The page must be registered before the browser is sent to its address.
    site().setPage(path, testsupport::transcriptHTML(page));
    auto s = browser->capture(ctx, FixtureSite::url(path));
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? joinStrings(extractJPUtterances(s->Text).jpLines.items(), "\n") : "";
  }
};

TEST_F(OutcomeControlsTest, SwitchesAThreeOutcomePageInVisitingOrder) {
  const std::string url = FixtureSite::url("/jp/transcript/600");
  std::string shown = open("/jp/transcript/600", testsupport::threeOutcomePage());
  EXPECT_EQ(shown, "今日はどこへ行こうか？\n海に行こう！きっと楽しいよ。");
  auto controls = browser->outcomeControls(ctx);
  ASSERT_TRUE(controls.ok()) << controls.error().message();
  EXPECT_EQ(*controls, (std::vector<int>{1, 2, 3}));

  struct Step {
    int n;
    std::string line;
  };
  // The page opens on outcome 1, so that one comes last: choosing it first would leave the text as
  // it is and run into the time limit.
  const Step steps[] = {{2, "山に行こう！空気がきれいだよ。"}, {3, "家でゆっくり休もうか。"}, {1, "海に行こう！きっと楽しいよ。"}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.n);
    auto s = browser->selectVisibleOutcome(ctx, url, step.n, shown);
    ASSERT_TRUE(s.ok()) << s.error().message();
    std::string now = joinStrings(extractJPUtterances(s->Text).jpLines.items(), "\n");
    EXPECT_EQ(now, "今日はどこへ行こうか？\n" + step.line);
    EXPECT_EQ(s->Location, url);
    // Without this, the next step could accept the text of the previous outcome as a completed
    // switch.
    shown = now;
  }
}

TEST_F(OutcomeControlsTest, ClicksOnlyAUniqueVisibleEnabledControl) {
  TranscriptPage p = testsupport::threeOutcomePage();
  // Only outcome 1 remains of the regular controls; the other numbers come from the markup below.
  p.outcomes.resize(1);
  p.extraBody =
      "<div><button>Outcome 2</button></div><div><button>Outcome 2</button></div>"
      "<div><button style=\"display:none\">Outcome 3</button></div>"
      "<div><button>outcome  4</button></div>"
      "<div><button aria-disabled=\"true\">Outcome 5</button></div>"
      "<div><button disabled>Outcome 6</button></div>"
      "<div><span role=\"button\" aria-label=\"Outcome 7\" style=\"display:inline-block;width:10px;height:10px\"></span><span role=\"tab\">Outcome 8</span></div>"
      "<div><button style=\"pointer-events:none\">Outcome 9</button><button style=\"opacity:0\">Outcome 10</button>"
      "</div>";
  const std::string shown = open("/jp/transcript/610", p);
  auto controls = browser->outcomeControls(ctx);
  ASSERT_TRUE(controls.ok()) << controls.error().message();
  // Listing is looser than clicking. Missing are 2 (two controls), 3 (not displayed), 9 (takes no
  // pointer events) and 10 (fully transparent), while 4, with its lower case and double space, and
  // the disabled 5 and 6 are listed although the click probe refuses them.
  EXPECT_EQ(*controls, (std::vector<int>{1, 4, 5, 6, 7, 8}));

  const std::string url = FixtureSite::url("/jp/transcript/610");
  // Outcome 11 is not on the page at all. 7 and 8 are left out, as each is listed and nothing in
  // its markup forbids the click.
  for (int n : {2, 3, 4, 5, 6, 9, 10, 11}) {
    SCOPED_TRACE(n);
    auto s = browser->selectVisibleOutcome(ctx, url, n, shown);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "結果" + std::to_string(n) + "の可視操作ボタンが一意に特定できません");
  }
  // Numbers outside 1 to 12 are refused before any script runs, hence the different message.
  for (int n : {0, 13, -1}) {
    EXPECT_EQ(browser->selectVisibleOutcome(ctx, url, n, shown).error().message(), "結果番号が範囲外");
  }
}

TEST_F(OutcomeControlsTest, RefusesSwitchesThatCannotBeTrusted) {
  TranscriptPage thirteen = testsupport::threeOutcomePage();
  // Thirteen entries, one more than kMaxOutcomes allows.
  thirteen.outcomes.resize(13, thirteen.outcomes[0]);
  open("/jp/transcript/620", thirteen);
  EXPECT_EQ(browser->outcomeControls(ctx).error().message(), "可視結果ボタンの件数または番号が想定外です");

  struct Case {
    std::string name;
    std::string extraBody;
    int n;
    std::string want;
    milliseconds atLeast;
  };
  // Each script replaces showOutcome. The last one calls the original first so that the text does
  // switch, because the controls are compared only after that; they then give 2 and 3, while the
  // text still gives 1, 2 and 3.
  const Case cases[] = {
      // The button does nothing: the text never switches.
      {"same text", "<script>showOutcome = function () {};</script>", 2,
       "結果2のJP本文切替を確認できません（同一表示または未対応の操作部品）", milliseconds(2000)},
      {"other page",
       "<script>showOutcome = function () { location.href = '/jp/transcript/699'; };</script>", 2,
       "分岐操作で別ページに移動しました。安全停止", milliseconds(0)},
      {"restriction",
       "<script>var real = showOutcome; showOutcome = function (n) { real(n);"
       " document.title = 'Too Many Requests'; };</script>",
       2, "アクセス制限を検知しました", milliseconds(0)},
      // After the switch the text still labels outcome 1, but its button is gone.
      {"labels disagree",
       "<div>Outcome 1</div><script>var real = showOutcome; showOutcome = function (n) { real(n);"
       " document.querySelector('.controls div').style.display = 'none'; };</script>",
       2, "分岐切替後の結果番号に不整合があります", milliseconds(0)},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TranscriptPage p = testsupport::threeOutcomePage();
    p.extraBody = c.extraBody;
    const std::string path = "/jp/transcript/63" + std::to_string(k++);
    // Gives the other-page case a real page to land on.
    site().setPage("/jp/transcript/699", testsupport::transcriptHTML(testsupport::simplePage()));
    const std::string shown = open(path, p);
    auto start = std::chrono::steady_clock::now();
    auto s = browser->selectVisibleOutcome(ctx, FixtureSite::url(path), c.n, shown);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.want);
    // Shows that the unchanged page was polled for a while rather than refused at once; the other
    // cases ask for no minimum.
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.atLeast);
  }
}

}  // namespace
}  // namespace tov
