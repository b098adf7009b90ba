/*
 * Checks how captured records are built, from the choice between visible text and page structure
 * to the exact JSON. The fixture fixes the clock and offers a short form of the capture call that
 * varies only the page text and the structure lines. Accepted and refused pages are compared in a
 * table, and two tests look at the remaining record fields with and without outcomes, choices and
 * context. The display context is tested without the fixture, as it holds no time.
 */
#include "extract/record_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/testing/test_urls.h"
#include "core/clock.h"

namespace tov {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Written out again so that the wording of the failure is checked as well as the failure itself.
const char kNoJPText[] =
    "日本語JP本文を特定できませんでした。画面にJP表示があっても読み取り結果の構造が不明なため保存しません";
const std::string kURL = testing::transcriptURL(12);

// capturedAt would otherwise differ from run to run. TearDown also runs after a failed ASSERT, so
// a fixed clock does not leak into later tests.
class extractCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // 2024-05-01T10:00:00.5Z
    setClockForTest([] { return TimePoint(std::chrono::milliseconds(1714557600500)); });
  }
  void TearDown() override { setClockForTest(nullptr); }

  // Passes empty keys, names and references, and no structure lines unless given, so a result
  // depends on the text and `dom` alone.
  static Result<Record> capture(const std::string& text, const std::vector<std::string>& dom = {}) {
    return captureRecordWithDOM("検査", kURL, text, "題", {}, {}, {}, dom);
  }
};

// `s` may be a whole row with its line feed, which is how LineCountLimit builds its pages.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// When `error` is set, the fields after it are not looked at.
struct CaptureCase {
  const char* name;
  std::string text;
  std::vector<std::string> dom;
  std::string error;  // the expected failure; empty when the capture succeeds
  std::vector<std::string> jpLines;
  std::vector<std::string> flags;
  std::string method;  // the second parse warning
};

// The character counts sit on the limits. あいうえ。 and かきくけ。 have five each and reach ten together;
// with あいう。 instead the sum is nine and the capture fails. In the case with five-character
// structure lines, あいうえお is skipped although visible, and the two accepted lines of six make
// twelve.
TEST_F(extractCapture, LinesFlagsAndFailures) {
  const std::string twelveA = "あいうえおかきくけこさし";
  const std::string twelveB = "たちつてとなにぬねのはひ";
  // Holds no JP row, so the text reading finds nothing and the structure lines get their turn. The
  // short rows at the end are there for the minimum length of a line.
  const std::string domPage = "タイトル\n" + twelveA + "\n" + twelveB + "\nあいうえお\nかきくけこさ\nたちつてとな\n";
  const CaptureCase cases[] = {
      {"text lines win over DOM lines",
       "トレーナー\nJP\nよろしくお願いします！\n" + twelveA + "\n" + twelveB,
       {twelveA, twelveB},
       "",
       {"よろしくお願いします！"},
       {},
       "JP認識方式: JP前置/インライン"},
      {"DOM lines found in the text",
       domPage,
       {twelveA, " " + twelveB + "\u3000"},
       "",
       {twelveA, twelveB},
       {"話者未特定・DOMから取得: " + twelveA, "話者未特定・DOMから取得: " + twelveB},
       "JP認識方式: DOM上の可視JPラベル対応"},
      {"DOM lines of five characters or not in the text are ignored",
       domPage,
       {"あいうえお", "かきくけこさ", "まみむめもや", "たちつてとな"},
       "",
       {"かきくけこさ", "たちつてとな"},
       {"話者未特定・DOMから取得: かきくけこさ", "話者未特定・DOMから取得: たちつてとな"},
       "JP認識方式: DOM上の可視JPラベル対応"},
      {"DOM lines not visible", domPage, {"まみむめもやゆよ"}, kNoJPText, {}, {}, ""},
      {"ten characters over two lines",
       "JP\nあいうえ。\nJP\nかきくけ。\n",
       {},
       "",
       {"あいうえ。", "かきくけ。"},
       {"話者未特定: あいうえ。", "話者未特定: かきくけ。"},
       "JP認識方式: JP前置/インライン"},
      {"nine characters over two lines", "JP\nあいう。\nJP\nかきくけ。\n", {}, kNoJPText, {}, {}, ""},
      {"nine characters in one line", "JP\nあいうえおかきく。\n", {}, kNoJPText, {}, {}, ""},
      {"empty text", "", {}, kNoJPText, {}, {}, ""},
      {"no JP row", "トレーナー\nこんにちは、いい天気ですね。\nMTL\nHello, nice weather.\n", {}, kNoJPText, {}, {}, ""},
      {"white space rows", " \n\u3000\u3000\nJP\n\t\u3000\nJP\n", {}, kNoJPText, {}, {}, ""},
      {"invalid UTF-8", "\xff\xfe\nJP\n\xc3\x28\xa0\n\x80\x80\x80\n", {"\xff\xfe\xfd\xfc\xfb\xfa"}, kNoJPText, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Record> r = capture(c.text, c.dom);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      // Skips the checks on the record, which does not exist after a failure. A failed ASSERT
      // instead leaves the whole test, so the cases after it are not run.
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_THAT(r->jpLines.items(), ElementsAreArray(c.jpLines));
    // Has to be fatal, because the loop below indexes the utterances by the expected number of
    // lines.
    ASSERT_EQ(r->utterances.size(), c.jpLines.size());
    for (size_t i = 0; i < c.jpLines.size(); ++i) EXPECT_EQ(r->utterances[i].text, c.jpLines[i]);
    EXPECT_THAT(r->reviewFlags.items(), ElementsAreArray(c.flags));
    // Exactly two, since none of these pages has choices; a choice note would be a third.
    ASSERT_EQ(r->parseWarnings.size(), 2u);
    EXPECT_EQ(r->parseWarnings[1], c.method);
  }
}

// The page has no badge, so the line can only come from the structure. Its confidence text differs
// from that of an unattributed line found in the text, which keeps the two sources apart in a
// record.
TEST_F(extractCapture, DomLineUtterance) {
  const std::string line = "あいうえおかきくけこさし";
  Result<Record> r = capture("見出し\n" + line + "\n", {line});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_THAT(r->utterances.items(),
              ElementsAre(Utterance{"unattributed", std::nullopt, line,
                                    "画面上のJPラベルと同一容器の可視本文（話者未監査）"}));
}

// Each row has an inline badge and gives one line, so the row count is the line count. The rows
// are identical, which also shows that repeated lines are counted and kept.
TEST_F(extractCapture, LineCountLimit) {
  for (size_t count : {3000u, 3001u}) {
    SCOPED_TRACE(count);
    Result<Record> r = capture(repeat("JP：こんにちは。\n", count));
    if (count == 3000) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->jpLines.size(), 3000u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "異常なJP件数のため保存しません");
    }
  }
}

// Compares the complete JSON, so field names, order and escaping are all fixed. The event name,
// the URL with spaces and a final slash, and the outcome labels in the order 2, 1 show the
// tidying: single spaces, the plain URL and [1,2].
TEST_F(extractCapture, FullRecordJson) {
  const std::string text =
      "Your current preferences is not configured\n"
      "トレーナー\nJP\nどこへ行こうか？\n海に行こう\n山に行こう\n"
      "トレーナー\nJP\nいい考えだね！\nOutcome 2\nOutcome 1";
  // The structure line passed here must leave no trace, because the page text yields lines of its
  // own.
  Result<Record> r = captureRecordWithDOM("  Spring   Event ", " " + kURL + "/ ", text, "春の話", {}, {},
                                          {}, {"使われない長いDOMの行です"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Inside the raw strings \n is a backslash and an n, as JSON writes it, not a line feed. The
  // empty source references have no key in this JSON, unlike the empty character lists, which
  // appear as [].
  const std::string want =
      R"({"url":")" + kURL + R"(","event":"Spring Event",)"
      R"("text":"Your current preferences is not configured\nトレーナー\nJP\nどこへ行こうか？\n海に行こう\n山に行こう\n)"
      R"(トレーナー\nJP\nいい考えだね！\nOutcome 2\nOutcome 1",)"
      R"("jpLines":["どこへ行こうか？","海に行こう","山に行こう","いい考えだね！"],)"
      R"("utterances":[)"
      R"({"type":"dialogue","speaker":"トレーナー","text":"どこへ行こうか？","confidence":"JP近傍に表示された話者名（未監査）"},)"
      R"({"type":"choice","speaker":null,"text":"海に行こう","confidence":"可視本文のJP会話間にある独立行（選択肢候補・未独立監査）"},)"
      R"({"type":"choice","speaker":null,"text":"山に行こう","confidence":"可視本文のJP会話間にある独立行（選択肢候補・未独立監査）"},)"
      R"({"type":"dialogue","speaker":"トレーナー","text":"いい考えだね！","confidence":"JP近傍に表示された話者名（未監査）"}],)"
      R"("branch":"表示中","capturedAt":"2024-05-01T10:00:00.5Z",)"
      R"("branchCoverage":{"auditVersion":"desktop-0.1.2","capturedOutcomes":[],"expectedOutcomes":[1,2],)"
      R"("note":"結果番号を検出。初期表示のみ保存し、他の分岐は未収集です。","status":"分岐要確認"},)"
      R"("parseVersion":"desktop-0.2.6-visible-choices",)"
      R"("parseWarnings":["話者帰属は独立監査待ち。各分岐の切替結果は別記録で管理。","JP認識方式: JP前置/インライン",)"
      R"("選択肢候補2件を可視本文から分類。サイト表示に依存し、ゲーム本体との同一性は未確認。"],)"
      R"("reviewFlags":[],"characterKeys":[],"characterNames":[],)"
      R"("sourceAttribution":"原典収集・人物ページ掲載は本人発言の証拠ではありません","pageTitle":"春の話",)"
      R"("choiceCoverage":{"candidateCount":2,"evidence":"JP付き会話の間にある独立した日本語行。表示外選択肢の不在は保証しません。",)"
      R"("status":"可視テキストにある選択肢候補のみを分類・未独立監査"},)"
      R"("displayContext":{"preferenceNotice":"unconfigured-warning-visible","jpMarkersVisible":true,)"
      R"("outcomeLabelsVisible":2,"evidence":"可視ページ本文に現れた表示要素のみ。サイト設定値・トレーナー属性・言語設定値は推定していません。"}})";
  EXPECT_EQ(recordJson(*r), want);
}

// The counterpart of the full record: no outcome labels and no choices, but filled keys, names and
// references. The ideographic space and the tab in the event name each become one ordinary space.
TEST_F(extractCapture, WithoutOutcomesOrChoicesAndWithContext) {
  Result<Record> r = captureRecordWithDOM("春\u3000の\tイベント", kURL, "トレーナー\nJP\nよろしくお願いします！\n", "題",
                                          {"k1", "k2"}, {"名前1", "名前2"}, {"ref1"}, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->event, "春 の イベント");
  EXPECT_EQ(r->branchCoverage,
            R"({"auditVersion":"desktop-0.1.2","capturedOutcomes":[],"expectedOutcomes":[],)"
            R"("note":"初期表示のみ収集。分岐が存在しないことは保証しません。","status":"分岐表示なし・未検証"})");
  EXPECT_EQ(r->choiceCoverage,
            R"({"candidateCount":0,"evidence":"JP付き会話の間にある独立した日本語行。表示外選択肢の不在は保証しません。",)"
            R"("status":"可視テキストにある選択肢候補のみを分類・未独立監査"})");
  EXPECT_THAT(r->parseWarnings.items(),
              ElementsAre("話者帰属は独立監査待ち。各分岐の切替結果は別記録で管理。", "JP認識方式: JP前置/インライン"));
  EXPECT_THAT(r->characterKeys.items(), ElementsAre("k1", "k2"));
  EXPECT_THAT(r->characterNames.items(), ElementsAre("名前1", "名前2"));
  // Searches for neighbouring keys in one piece to fix the place of sourceRefs between the names
  // and the attribution once it has content.
  EXPECT_NE(recordJson(*r).find(R"("characterNames":["名前1","名前2"],"sourceRefs":["ref1"],"sourceAttribution")"),
            std::string::npos);
  EXPECT_THAT(r->reviewFlags.items(), IsEmpty());
  // An empty list must not be null, and the matcher before this line would not notice the
  // difference.
  EXPECT_FALSE(r->reviewFlags.isNull());
}

// The badge cases turn on the exact line feeds, so these texts must not be trimmed or tidied. The
// notice has to stand on one line in any letter case; U+0130 lower-cases to a form starting with
// i. Outcome 1 and 結果１ are one number and 100 is out of range, which leaves two in the last case.
TEST(extractDisplayContext, Cases) {
  const struct {
    const char* name;
    std::string text;
    const char* notice;
    bool markers;
    int outcomes;
  } cases[] = {
      {"badge on the first line has no line feed before it", "JP\nこんにちは。\n", "not-observed", false, 0},
      {"badge between two line feeds", "x\nJP\nこんにちは。", "not-observed", true, 0},
      {"badge as the last line without a line feed", "x\nJP", "not-observed", false, 0},
      {"badge with CRLF line ends", "x\r\nJP\r\ny", "not-observed", false, 0},
      {"indented badge", "x\n JP\ny", "not-observed", false, 0},
      {"notice in any case", "YOUR CURRENT PREFERENCES IS NOT CONFIGURED", "unconfigured-warning-visible", false, 0},
      {"notice with a dotted capital I", "x Your Current Preferences \u0130s Not Configured.", "unconfigured-warning-visible",
       false, 0},
      {"other preferences text", "Your current preferences are saved", "not-observed", false, 0},
      {"notice on a later line than other preferences text",
       "Your current preferences are saved\nYOUR CURRENT PREFERENCES IS NOT CONFIGURED", "unconfigured-warning-visible",
       false, 0},
      {"notice broken over two lines", "Your current preferences\nis not configured", "not-observed", false, 0},
      {"distinct outcome labels", "Outcome 1\n結果１\nOutcome 2\r\nOutcome 100", "not-observed", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parentheses around the braced value keep the macro from taking its commas as argument
    // separators.
    EXPECT_EQ(observedDisplayContext(c.text),
              (DisplayObservation{c.notice, c.markers, c.outcomes,
                                  "可視ページ本文に現れた表示要素のみ。サイト設定値・トレーナー属性・言語設定値は推定していません。"}));
  }
}

}  // namespace
}  // namespace tov
