/*
 * Runs the page-text functions on small hand-built pages and compares what comes back with
 * written-out results. The extractUtterances tests take the whole path from a text to lines,
 * utterances, flags and layout, while the other tests call one row-level function alone. Tables of
 * cases are walked by a loop that names the case with SCOPED_TRACE, so a failing entry can be told
 * from its neighbours. The tests share only constants and small builders, so they can run in any
 * order. Confidence notes and flags are spelled out here, so a change of wording in the extractor
 * shows up as a failure.
 */
#include "extract/jp_extract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tov {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Repeats the text of the header's layout names instead of using the constants, so changing a
// constant there makes the layout checks fail.
const char kAfter[] = "JP後置";
const char kBefore[] = "JP前置/インライン";

// The line end follows the last row too: {"JP", "はい"} becomes "JP\nはい\n". A case that needs a text
// without a final line end has to write the string by hand.
std::string page(const std::vector<std::string>& rows, const char* eol = "\n") {
  std::string out;
  for (const auto& r : rows) out += r + eol;
  return out;
}

// Copies whole strings, not bytes, so a multi-byte character stays intact: repeat("あ", 39) is 39
// characters in 117 bytes.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Takes the speaker first, but Utterance is filled with the type first; both are strings, so
// swapping them would compile and only show as a failing comparison.
Utterance said(const std::string& speaker, const std::string& type, const std::string& text) {
  return {type, speaker, text, "JP近傍に表示された話者名（未監査）"};
}
// The missing speaker is std::nullopt, not an empty string. On the pages below, each such
// utterance also comes with a review flag.
Utterance unattributed(const std::string& text) {
  return {"unattributed", std::nullopt, text, "話者未特定（独立監査待ち）"};
}
// Has no speaker either, but differs from an unattributed line in type and confidence, and the
// cases with choices expect no review flag for them.
Utterance choice(const std::string& text) {
  return {"choice", std::nullopt, text, "可視本文のJP会話間にある独立行（選択肢候補・未独立監査）"};
}

// There is no field for the expected JP lines, because the loop takes them from the texts of
// `utterances`.
struct ExtractCase {
  const char* name;
  std::string text;
  std::string layout;
  std::vector<Utterance> utterances;
  std::vector<std::string> flags;
};

// Covers both badge positions, inline badges, choices and rows that must not become lines. With
// the badge after its line, a speaker does not carry over: in トレーナー, おはよう！, JP, 元気だった？, JP the
// second line stays unattributed and gets a flag.
TEST(extractUtterances, Pages) {
  const std::vector<std::string> greeting = {"トレーナー", "JP", "よろしくお願いします！", "MTL", "Nice to meet you!"};
  // 39 characters and a full stop make 40, so the flag's 35-character excerpt ends inside the run
  // of あ and the full stop is cut off.
  const std::string long40 = repeat("あ", 39) + "。";
  // A carriage return is deleted, not read as a line end, so よろしく\rお願いします！ is one row. Where two
  // badges surround a single row, both yield it, and the repeated line and flag are kept.
  const ExtractCase cases[] = {
      {"badge before its line", page(greeting), kBefore, {said("トレーナー", "dialogue", "よろしくお願いします！")}, {}},
      {"carriage returns are dropped", page(greeting, "\r\n"), kBefore,
       {said("トレーナー", "dialogue", "よろしくお願いします！")}, {}},
      {"carriage return inside a row", "トレーナー\nJP\nよろしく\rお願いします！\n", kBefore,
       {said("トレーナー", "dialogue", "よろしくお願いします！")}, {}},
      {"badge after its line",
       page({"トレーナー", "よろしくお願いします！", "JP", "ナレーション", "春の風が吹いた。", "JP"}), kAfter,
       {said("トレーナー", "dialogue", "よろしくお願いします！"), said("ナレーション", "monologue", "春の風が吹いた。")},
       {}},
      {"badge after: a usable next row is left to its own badge",
       page({"トレーナー", "おはよう！", "JP", "元気だった？", "JP"}), kAfter,
       {said("トレーナー", "dialogue", "おはよう！"), unattributed("元気だった？")}, {"話者未特定: 元気だった？"}},
      {"choices between two utterances",
       page({"トレーナー", "JP", "どこへ行こうか？", "海に行こう", "山に行こう", "トレーナー", "JP", "いい考えだね！"}),
       kBefore,
       {said("トレーナー", "dialogue", "どこへ行こうか？"), choice("海に行こう"), choice("山に行こう"),
        said("トレーナー", "dialogue", "いい考えだね！")},
       {}},
      {"choice run closed by an event heading",
       page({"トレーナー", "JP", "どうする？", "海に行こう", "Event : 夏の思い出", "トレーナー", "JP", "楽しかったね！"}),
       kBefore,
       {said("トレーナー", "dialogue", "どうする？"), choice("海に行こう"), said("トレーナー", "dialogue", "楽しかったね！")},
       {}},
      {"run without a closing badge is no choice",
       page({"トレーナー", "JP", "どうする？", "海に行こう", "Event : 夏の思い出", "MTL"}), kBefore,
       {said("トレーナー", "dialogue", "どうする？")}, {}},
      {"inline badge after a speaker", page({"トレーナー", "JP：こんにちは。"}), kBefore,
       {said("トレーナー", "dialogue", "こんにちは。")}, {}},
      {"inline badge with ASCII colon, trimmed line", page({"実況", "JP :　さあ、始まりました！"}), kBefore,
       {said("実況", "narration", "さあ、始まりました！")}, {}},
      {"inline badge without speaker", page({"JP：こんにちは。"}), kBefore, {unattributed("こんにちは。")},
       {"話者未特定: こんにちは。"}},
      {"inline line of two characters", page({"トレーナー", "JP：え？"}), kBefore, {}, {}},
      {"two-character line after a badge", page({"トレーナー", "JP", "はい"}), kBefore, {}, {}},
      {"punctuated two-character line", page({"JP", "え？"}), kBefore, {}, {}},
      {"three-character line", page({"JP", "ええ！"}), kBefore, {unattributed("ええ！")}, {"話者未特定: ええ！"}},
      {"short unpunctuated sentence is taken for a speaker", page({"トレーナー", "JP", "海に行こう"}), kBefore, {}, {}},
      {"no badge at all", page({"トレーナー", "こんにちは。", "MTL", "Hello."}), kBefore, {}, {}},
      {"a badge pointing at the same row twice", page({"JP", "こんにちは、元気？", "JP"}), kBefore,
       {unattributed("こんにちは、元気？"), unattributed("こんにちは、元気？")},
       {"話者未特定: こんにちは、元気？", "話者未特定: こんにちは、元気？"}},
      {"site chrome is never a line", page({"Tolvane", "JP", "Outcome 1", "JP", "https://example.org/x"}), kBefore, {}, {}},
      {"review flag quotes the first 35 characters", page({"JP", long40}), kBefore, {unattributed(long40)},
       {"話者未特定: " + repeat("あ", 35)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JPExtraction got = extractJPUtterances(c.text);
    EXPECT_EQ(got.layout, c.layout);
    // Building the expected lines from the utterances checks that there is one line per utterance
    // in the same order, choices included.
    std::vector<std::string> lines;
    for (const auto& u : c.utterances) lines.push_back(u.text);
    EXPECT_THAT(got.jpLines.items(), ElementsAreArray(lines));
    EXPECT_THAT(got.utterances.items(), ElementsAreArray(c.utterances));
    EXPECT_THAT(got.reviewFlags.items(), ElementsAreArray(c.flags));
    // The element matchers see an empty list and a null list alike, so the promise that the lists
    // are never null needs its own checks.
    EXPECT_FALSE(got.jpLines.isNull());
    EXPECT_FALSE(got.utterances.isNull());
    EXPECT_FALSE(got.reviewFlags.isNull());
  }
}

TEST(extractUtterances, SpeakerRowDecidesType) {
  const struct {
    const char* speaker;
    const char* type;
  } cases[] = {
      {"モノローグ", "monologue"}, {"ナレーション", "monologue"}, {"実況", "narration"}, {"トレーナー", "dialogue"},
      {"???", "dialogue"},        {"？？？", "dialogue"},        {"佐藤", "dialogue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speaker);
    JPExtraction got = extractJPUtterances(std::string(c.speaker) + "\nJP\nいい天気ですね。\n");
    EXPECT_THAT(got.utterances.items(), ElementsAre(said(c.speaker, c.type, "いい天気ですね。")));
  }
}

// One badge with nothing below it is not enough for the "after" layout, but two such signs are.
// With "Event : 夏" below the first badge and the page end below the second, the result is kAfter;
// "Eventful!" in the same place leaves one sign, and the result falls back to kBefore.
TEST(extractUtterances, LayoutScoring) {
  const struct {
    const char* name;
    std::vector<std::string> rows;
    const char* layout;
  } cases[] = {
      {"speaker above badge scores before", {"トレーナー", "JP", "よろしくお願いします！"}, kBefore},
      {"speaker below badge alone reaches two", {"こんにちは。", "JP", "トレーナー"}, kAfter},
      {"trailing badge alone scores one", {"こんにちは。", "JP"}, kBefore},
      {"a tie stays before", {"トレーナー", "JP", "おはよう！", "トレーナー", "こんにちは。", "JP", "MTL"}, kBefore},
      {"a speaker under a badge weighs two, one short of a speaker above",
       {"トレーナー", "JP", "おはよう！", "こんにちは。", "JP", "トレーナー", "えっ、", "さようなら。", "JP"}, kBefore},
      {"event heading below a badge counts like the end",
       {"こんにちは。", "JP", "Event : 夏", "さようなら。", "JP"}, kAfter},
      {"a word merely starting with Event does not", {"こんにちは。", "JP", "Eventful!", "さようなら。", "JP"}, kBefore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractJPUtterances(page(c.rows)).layout, c.layout);
  }
}

// Undecodable bytes must neither stop the extraction nor be replaced: \xff\xfe in front of a
// usable line comes back unchanged as part of it. A row made only of such bytes yields no line.
TEST(extractUtterances, HostileInputNeverYieldsEmptyLines) {
  // 400000 characters of three bytes and a three-byte full stop give 1200003 bytes, and the line
  // must come back whole.
  const std::string longLine = repeat("あ", 400000) + "。";
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty text", "", {}},
      {"rows of white space", " \n\u3000\n\t \u3000\r\n\u00a0\n", {}},
      {"badges around an ideographic space", "JP\n\u3000\nJP\n", {}},
      {"invalid bytes inside a line", "トレーナー\nJP\n\xff\xfeこんにちは。\n", {"\xff\xfeこんにちは。"}},
      {"truncated character at the end", "JP\nこんにちは。\xe3\x81", {"こんにちは。\xe3\x81"}},
      {"only invalid bytes", "\xff\n\xc3\x28\nJP\n\xa0\xa1\xa2\xa3\n", {}},
      {"extremely long line", "JP\n" + longLine + "\n", {longLine}},
      {"extremely long row of digits", "JP\nOutcome " + repeat("9", 100000) + "\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JPExtraction got = extractJPUtterances(c.text);
    EXPECT_THAT(got.jpLines.items(), ElementsAreArray(c.lines));
    EXPECT_EQ(got.utterances.size(), got.jpLines.size());
    for (const auto& line : got.jpLines) EXPECT_FALSE(line.empty());
  }
}

TEST(extractRows, StripsTrimsAndDropsEmptyRows) {
  // Declared outside the calls because the returned rows may point into it. Each call may
  // overwrite it, so the rows are compared within the same statement and not kept.
  std::string storage;
  EXPECT_THAT(jpRows(" a \r\n\r\n\u3000b\u3000\n\n  \nc\rd", storage), ElementsAre("a", "b", "cd"));
  EXPECT_THAT(jpRows("", storage), IsEmpty());
  EXPECT_THAT(jpRows("\n\n", storage), IsEmpty());
}

// The near misses mark the borders: "Outcome" is valid but "Outcome 3" is not, "jp" is valid but
// "JP" is not, and "Eventful day" passes where "Events" fails. White space around the text does
// not change the answer.
TEST(extractValidText, Cases) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"こんにちは。", true},
      {"  こんにちは。\u3000", true},
      {"Eventful day", true},
      {"Outcome", true},
      {"jp", true},
      {"", false},
      {"\u3000", false},
      {"JP", false},
      {" MTL ", false},
      {"Outcome 3", false},
      {"結果３", false},
      {"Event：", false},
      {"Events", false},
      {"Tolvane", false},
      {"Characters", false},
      {"Cards", false},
      {"Comics", false},
      {"settings", false},
      {"Event : 夏の思い出", false},
      {"イベント：夏", false},
      {"Your current preferences is not configured", false},
      {"Chapter 2", false},
      {"詳しくは https://example.org で", false},
      {"http://example.org", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(jpValidText(c.text), c.valid);
  }
}

// The length limit counts characters, not bytes: 16 times あ (48 bytes) passes and 17 fails. 海に行こう
// passes although it is a sentence, which is why Pages expects no line when it follows a badge.
TEST(extractLooksSpeaker, Cases) {
  const struct {
    std::string row;
    bool speaker;
  } cases[] = {
      {"モノローグ", true},
      {"???", true},
      {"？？？", true},
      {"トレーナー", true},
      {"海に行こう", true},
      {"全角空白　入り", true},  // U+3000 is not ASCII white space
      {repeat("あ", 16), true},
      {repeat("あ", 17), false},
      {"よろしく！", false},
      {"A B", false},
      {"（小声）", false},
      {"佐藤(小声)", false},
      {"JP", false},
      {"Lobby", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(jpLooksSpeaker(c.row), c.speaker);
  }
}

// A label must fill its row, so "Outcome 2 shown" gives nothing. The value decides, not the number
// of digits: 5000 zeros and a 7 give 7, while 5000 nines must be dropped without overflowing.
// Labels 3, 1, 1, 3 come out as {1, 3}.
TEST(extractOutcomeNumbers, Cases) {
  const struct {
    std::string text;
    std::vector<int> numbers;
  } cases[] = {
      {"Outcome 2", {2}},
      {"Outcome 02", {2}},
      {"結果３", {3}},
      {"結果 １２", {12}},
      {"Outcome99", {99}},
      {"Outcome 0", {}},
      {"Outcome 100", {}},
      {"結果\u30001", {}},
      {"Outcome 2 shown", {}},
      {"  Outcome 4 \r\n", {4}},
      {"Outcome " + repeat("0", 5000) + "7", {7}},
      {"Outcome " + repeat("9", 5000), {}},
      {"Outcome 3\nOutcome 1\n結果１\nOutcome 3", {1, 3}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // Cuts the trace to 40 bytes so that a failure does not print thousands of digits.
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(outcomeNumbersFromText(c.text), c.numbers);
  }
}

TEST(extractChoiceRows, Cases) {
  // Rows 0 and 1 are the badge and its line, the loop adds choices at 2 to 9, and the next speaker
  // and badge land at 10 and 11.
  std::vector<std::string> eight = {"JP", "どうする？"};
  for (int k = 1; k <= 8; ++k) eight.push_back("選択肢その" + std::to_string(k));
  eight.insert(eight.end(), {"トレーナー", "JP", "決めた！"});
  std::vector<std::string> nine = eight;
  // Position 10 is just before トレーナー, so the ninth choice extends the run. The expected result is
  // then empty, not the first eight rows.
  nine.insert(nine.begin() + 10, "選択肢その9");

  // A run counts as a whole or not at all: when うん ends it early, the good row 海に行く before it is
  // dropped too.
  const struct {
    const char* name;
    std::vector<std::string> rows;
    std::vector<size_t> choices;
  } cases[] = {
      {"run closed by the next speaker",
       {"トレーナー", "JP", "どこへ行こうか？", "海に行こう", "山に行こう", "トレーナー", "JP", "いい考えだね！"},
       {3, 4}},
      {"run closed by an event heading", {"JP", "どうする？", "海に行こう", "Event : 夏", "トレーナー", "JP"}, {2}},
      {"event heading without a badge after it", {"JP", "どうする？", "海に行こう", "Event : 夏", "トレーナー"}, {}},
      {"eight rows are accepted", eight, {2, 3, 4, 5, 6, 7, 8, 9}},
      {"a ninth row leaves the run unclosed", nine, {}},
      {"a two-character row ends the run", {"JP", "どうする？", "海に行く", "うん", "トレーナー", "JP"}, {}},
      {"240 characters still collected", {"JP", "どうする？", repeat("あ", 240), "トレーナー", "JP"}, {2}},
      {"241 characters stop the run", {"JP", "どうする？", repeat("あ", 241), "トレーナー", "JP"}, {}},
      {"a row without Japanese stops the run", {"JP", "どうする？", "Let's go", "トレーナー", "JP"}, {}},
      {"anchor line that looks like a speaker", {"JP", "海に行こう", "山に行こう", "トレーナー", "JP"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The views point into the strings of the case table, which outlives the loop.
    std::vector<std::string_view> rows(c.rows.begin(), c.rows.end());
    EXPECT_EQ(choiceRowsFromVisibleText(rows), c.choices);
  }
}

// Probes both ends of the accepted ranges, such as U+4DFF and U+4E00 or U+9FA0 and U+9FA1.
TEST(extractChoiceRows, JapaneseMeansKanaOrIdeographUpToU9FA0) {
  const struct {
    const char* ch;
    bool japanese;
  } cases[] = {
      {"\u3040", false}, {"\u3041", true}, {"\u309F", true}, {"\u30A0", true}, {"\u30FF", true},
      {"\u3007", false}, {"\u4DFF", false}, {"\u4E00", true}, {"\u9FA0", true}, {"\u9FA1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ch);
    // The prefix "ab" brings the row to three characters, since a two-character row would end the
    // run whatever its script; only the last character decides.
    const std::string row = std::string("ab") + c.ch;
    // `row` has to be a named string because the vector keeps only a view of it.
    const std::vector<std::string_view> rows = {"JP", "どうする？", row, "トレーナー", "JP"};
    EXPECT_EQ(choiceRowsFromVisibleText(rows), c.japanese ? std::vector<size_t>{2} : std::vector<size_t>{});
  }
}

}  // namespace
}  // namespace tov
