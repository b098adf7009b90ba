/*
 * Checks that an error's kind survives wrapping, that format verbs and quoting give exact text,
 * and that system error numbers map to kinds. Identity is tested apart from wording, since callers
 * branch on kinds and people read messages.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace tov {
namespace {

const ErrorKind kTestKind{"test"};

TEST(ErrorTest, SentinelIdentitySurvivesWrapping) {
  Error sentinel = Error::of(kTestKind, "inner");
  // 3 fills %d; the sentinel fills %w, adding "inner" to the text and becoming the cause that is()
  // reaches.
  Error wrapped = errorf("journal %d行が破損: %w", {3, sentinel});
  EXPECT_EQ(wrapped.message(), "journal 3行が破損: inner");
  EXPECT_TRUE(is(wrapped, kTestKind));
  EXPECT_FALSE(is(errorf("x: %v", {sentinel}), kTestKind)) << "%v formats without wrapping";
  EXPECT_FALSE(is(Error::msg("inner"), kTestKind)) << "identity is not the message";
}

TEST(ErrorTest, FormatVerbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {format("%d件", {42}), "42件"},
      {format("%s/%v", {"a", Error::msg("b")}), "a/b"},
      {format("許可されないURL: %q", {"http://x/\"y\"\n"}), "許可されないURL: \"http://x/\\\"y\\\"\\n\""},
      {format("100%%", {}), "100%"},
      {format("%d", {}), "%!d(MISSING)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ErrorTest, QuoteEscapesLikeGoStrconv) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"日本語", "\"日本語\""},
      {"a\\b", "\"a\\\\b\""},
      {"\t\x01", "\"\\t\\x01\""},
      {"\xE3\x80\x80", "\"\\u3000\""},  // the ideographic space is not printable
      {"\xff", "\"\\xff\""},
  };
  for (const auto& c : cases) {
    // Names the input in a failure, since every case shares one expectation line.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(ErrorTest, MissingFileIsNotFound) {
  Error e = errnoError("open", "/x/y", ENOENT);
  // The system's capital "N" must come out in lower case.
  EXPECT_EQ(e.message(), "open /x/y: no such file or directory");
  EXPECT_TRUE(isNotFound(e));
  // EACCES carries a different kind, so a refused file never passes for a missing one.
  EXPECT_FALSE(isNotFound(errnoError("open", "/x/y", EACCES)));
}

}  // namespace
}  // namespace tov
