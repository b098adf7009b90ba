/*
 * Tests parseFlags and usageText through what they return: accepted arguments, refused ones, help,
 * and the usage itself. The refusal and help tests compare messages with usageText(), and only the
 * last test spells that text out, so a changed help text fails there alone.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

namespace tov {
namespace {

TEST(ParseFlags, AcceptsOneOrTwoDashesAndBothValueForms) {
  // `want` lists the fields of Flags by position: data, port, noOpen, browserUI. Reordering them
  // in the struct changes what the rows mean.
  struct Case {
    std::vector<std::string> args;
    Flags want;
  };
  const Case cases[] = {
      {{}, {"", 0, false, false}},
      {{"-data", "/d", "-port", "8080"}, {"/d", 8080, false, false}},
      {{"--data=/d", "--port=8080"}, {"/d", 8080, false, false}},
      {{"-data=", "-port=+7"}, {"", 7, false, false}},
      {{"-data", "-no-open"}, {"-no-open", 0, false, false}},  // a value may start with a dash
      {{"-no-open", "--browser-ui"}, {"", 0, true, true}},
      {{"-no-open=false", "-browser-ui=1"}, {"", 0, false, true}},
      {{"-port", "-1"}, {"", -1, false, false}},  // the listener refuses it, not the parser
      {{"-no-open", "rest", "-port", "x"}, {"", 0, true, false}},  // flags end at "rest"
      {{"--", "-port", "x"}, {"", 0, false, false}},
      {{"-data", "/a", "-data", "/b"}, {"/b", 0, false, false}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    FlagParse p = parseFlags(c.args);
    // Leaves the whole test at the first refused row, since the flags of a failed parse say
    // nothing; the message shows the problem.
    ASSERT_EQ(p.outcome, FlagParse::kRun) << p.message;
    EXPECT_EQ(p.flags.data, c.want.data);
    EXPECT_EQ(p.flags.port, c.want.port);
    EXPECT_EQ(p.flags.noOpen, c.want.noOpen);
    EXPECT_EQ(p.flags.browserUI, c.want.browserUI);
  }
}

TEST(ParseFlags, BadFlagsGiveTheProblemAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  };
  // Messages about a name write it with one dash however it was typed, so "--Port=1" is reported
  // as "-Port"; it is unknown because names are compared with their case. A refused value is
  // quoted even when empty.
  const Case cases[] = {
      {{"-verbose"}, "未定義のフラグです: -verbose"},
      {{"-no-open", "--Port=1"}, "未定義のフラグです: -Port"},
      {{"-port", "abc"}, "フラグ -port の値 \"abc\" が不正です"},
      {{"-port=99999999999"}, "フラグ -port の値 \"99999999999\" が不正です"},
      {{"-port=8080x"}, "フラグ -port の値 \"8080x\" が不正です"},
      {{"-port="}, "フラグ -port の値 \"\" が不正です"},
      {{"-port"}, "フラグ -port には値が必要です"},
      {{"-data"}, "フラグ -data には値が必要です"},
      {{"-no-open=yes"}, "フラグ -no-open の値 \"yes\" が不正です"},
      {{"---port=1"}, "フラグの書き方が不正です: ---port=1"},
      {{"-=1"}, "フラグの書き方が不正です: -=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    FlagParse p = parseFlags(c.args);
    EXPECT_EQ(p.outcome, FlagParse::kUsageError);
    EXPECT_EQ(p.message, c.problem + "\n" + usageText());
  }
}

TEST(ParseFlags, HelpWinsOverLaterFlags) {
  // In the last row "-no-open" is valid and "-bogus" comes after the help flag, so it is not
  // looked at.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-h"}, {"--help"}, {"-no-open", "-help", "-bogus"}}) {
    SCOPED_TRACE(args[0]);
    FlagParse p = parseFlags(args);
    EXPECT_EQ(p.outcome, FlagParse::kHelp);
    EXPECT_EQ(p.message, usageText());
  }
}

TEST(UsageText, ListsEveryFlagWithItsHelpText) {
  EXPECT_EQ(usageText(),
            "使い方: TolvaneArchiveStudio [フラグ]\n"
            "  -browser-ui\n    \t既定のブラウザーで従来のタブ表示を使用\n"
            "  -data 文字列\n    \t保存先フォルダー（テスト用以外は既定値を推奨）\n"
            "  -no-open\n    \tブラウザーを自動で開かない\n"
            "  -port 整数\n    \t固定ポート（通常は自動）\n");
}

}  // namespace
}  // namespace tov
