/*
 * Pins the canonical URL form, the transcript URL test and the text helpers they build on, with
 * white space beyond ASCII among the inputs.
 */
#include "core/urls.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace tov {
namespace {

TEST(UrlsTest, CanonicalTrimsAndDropsOneSlash) {
  EXPECT_EQ(canonicalURL("  https://h/jp/transcript/12/ "), "https://h/jp/transcript/12");
  EXPECT_EQ(canonicalURL("/"), "");
  EXPECT_EQ(canonicalURL(""), "");
  // One slash goes, not all of them, so "a//" and "a/" stay different URLs.
  EXPECT_EQ(canonicalURL("a//"), "a/");
  // Query, fragment and letter case survive; only the ideographic spaces (E3 80 80) are removed.
  EXPECT_EQ(canonicalURL("\xE3\x80\x80https://h/x?Q#F\xE3\x80\x80"), "https://h/x?Q#F");
}

// The whole text must match, scheme in lower case, so a port, query, fragment or second slash each
// cause a refusal.
TEST(UrlsTest, NormalizeAcceptsOnlyTranscriptUrlsOfTheSourceHost) {
  const std::string t = sourceOrigin() + "/jp/transcript/12";
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {t, true},
      {t + "/", true},
      {"  " + t + "\n", true},
      {t + "//", false},
      {t + "?x=1", false},
      {t + "#a", false},
      {"HTTPS://" + std::string(sourceHost()) + "/jp/transcript/12", false},
      {"http://" + std::string(sourceHost()) + "/jp/transcript/12", false},
      {sourceOrigin() + "/jp/transcript/", false},
      {"https://" + std::string(sourceHost()) + ":443/jp/transcript/12", false},
      {"https://other.example/jp/transcript/12", false},
  };
  std::string dotless(sourceHost());
  // The host needs at least one dot, because the position found is used directly as an index.
  dotless[dotless.find('.')] = 'x';  // dots in the host are literal
  EXPECT_FALSE(normalizeURL("https://" + dotless + "/jp/transcript/12"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(normalizeURL(c.url), c.ok);
  }
}

TEST(TextTest, UnicodeWhiteSpaceAndCounting) {
  EXPECT_EQ(trimSpace("\xE3\x80\x80 a b\t\xC2\xA0"), "a b");
  EXPECT_EQ(collapseSpace("  Spring \xE3\x80\x80  Event "), "Spring Event");
  EXPECT_EQ(runeCount("日本語ab"), 5u);
  // Neither byte can start a UTF-8 sequence, so each counts as one character.
  EXPECT_EQ(runeCount("\xff\xfe"), 2u);
  EXPECT_EQ(firstRunes("日本語", 2), "日本");
  EXPECT_EQ(toLower("ABC Ä"), "abc ä");
}

}  // namespace
}  // namespace tov
