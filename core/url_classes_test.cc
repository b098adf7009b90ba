/*
 * Runs tables of inputs through the four single-text functions and compares each result with the
 * expected text or flag. Inputs are built from sourceOrigin() and sourceHost(), so the tables hold
 * for whichever host the build sets. The near misses matter most: they pin where trimming,
 * anchoring and letter case decide the answer.
 */
#include "core/url_classes.h"

#include <gtest/gtest.h>

#include "core/urls.h"

namespace tov {
namespace {

// One table row; an empty `want` means that the input has no class or no id.
struct Case {
  std::string input;
  std::string want;
};

// Links are checked both as full URLs on the source origin and as bare paths.
TEST(registryUrls, ClassifyLinkedSource) {
  const std::string o = sourceOrigin();
  // The rows with "" mark the edges of the patterns: "/jp/character/12/cards" fails because a
  // character path must end after its digits, "/jp/cards?x=1" because only "/" or the end may
  // follow the word, and "/jp/Cards" because matching is case-sensitive.
  const Case paths[] = {
      {"/jp/cards", "support"},
      {"/jp/support-card/12", "support"},
      {"/jp/supportcards", "support"},
      {"/jp/support_cards/", "support"},
      {"/jp/support", "support"},
      {"/jp/card", "support"},
      {"/jp/event_story/3", "scenario"},
      {"/jp/stories", "scenario"},
      {"/jp/events", "scenario"},
      {"/jp/eventscenario/1", "scenario"},
      {"/jp/story", "scenario"},
      {"/jp/character/12/", "character"},
      {"/jp/character/12", "character"},
      {"/jp/character/abc", ""},
      {"/jp/character/12/cards", ""},
      {"/jp/characters", ""},
      {"/jp/cardsets", ""},
      {"/jp/Cards", ""},
      {"/jp/cards?x=1", ""},
      {"/jp/transcript/5", ""},
      {"/en/cards", ""},
  };
  for (const auto& c : paths) {
    // The third form adds ASCII spaces in front and an ideographic space behind, which
    // canonicalURL must trim before the origin can be recognised.
    for (const std::string& link : {c.input, o + c.input, "  " + o + c.input + "\u3000"}) {
      SCOPED_TRACE(link);
      EXPECT_EQ(classifyLinkedSource(link), c.want);
    }
  }
  // A longer host or a port still begins with the origin text. What is left after stripping, such
  // as ":443/jp/stories", then fails because the patterns start at "/jp/".
  const std::string elsewhere[] = {
      "https://other.example/jp/cards",
      "https://other.example/jp/character/12",
      "http://" + std::string(sourceHost()) + "/jp/cards",
      o + ".evil.example/jp/cards",
      o + ":443/jp/stories",
      "jp/cards",
      "",
  };
  for (const auto& link : elsewhere) {
    SCOPED_TRACE(link);
    EXPECT_EQ(classifyLinkedSource(link), "");
  }
}

TEST(registryUrls, ValidSourceURL) {
  const std::string o = sourceOrigin();
  struct Row {
    std::string url;
    bool want;
  };
  // "/jp/transcript" without a number is no transcript URL and stays valid, while the numbered
  // forms are refused even with white space around them. "/jp/" fails because at least one
  // character must follow it, and a bare path fails because the origin is required here, unlike in
  // classifyLinkedSource.
  const Row rows[] = {
      {o + "/jp/cards", true},
      {o + "/jp/character/12/", true},
      {" \t" + o + "/jp/support-card/12\u3000\n", true},
      {o + "/jp/event_story/3", true},
      {o + "/jp/transcript", true},
      {o + "/jp/transcript/12", false},
      {o + "/jp/transcript/12/", false},
      {"  " + o + "/jp/transcript/12  ", false},
      {o + "/jp/cards?page=2", false},
      {o + "/jp/cards#top", false},
      {o + "/jp/", false},
      {o + "/jp", false},
      {o + "/en/cards", false},
      {o + "/jp/カード", false},
      {o + "/jp/cards x", false},
      {"https://other.example/jp/cards", false},
      {"http://" + std::string(sourceHost()) + "/jp/cards", false},
      {o + ".evil.example/jp/cards", false},
      {"/jp/cards", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    EXPECT_EQ(validSourceURL(r.url), r.want);
  }
}

TEST(registryUrls, SourceGroup) {
  // Types are compared whole and case-sensitively after trimming, so "Event" and "events" both
  // land in "other".
  const Case cases[] = {
      {"character", "character"}, {"support", "support"},    {"scenario", "scenario"},
      {"event", "scenario"},      {" event\u3000", "scenario"}, {"\tsupport\n", "support"},
      {"Event", "other"},         {"events", "other"},       {"other", "other"},
      {"", "other"},              {"material", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(sourceGroup(c.input), c.want);
  }
}

TEST(registryUrls, PageID) {
  const std::string o = sourceOrigin();
  // Surrounding white space gives "" here since pageID does not trim, and only one closing slash
  // is accepted.
  const Case cases[] = {
      {o + "/jp/character/12", "12"},
      {o + "/jp/character/0042/", "0042"},
      {" " + o + "/jp/character/12", ""},
      {o + "/jp/character/12 ", ""},
      {o + "/jp/character/12//", ""},
      {o + "/jp/character/12/x", ""},
      {o + "/jp/character/abc", ""},
      {o + "/jp/character/", ""},
      {"/jp/character/12", ""},
      {"https://other.example/jp/character/12", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(pageID(c.input), c.want);
  }
}

}  // namespace
}  // namespace tov
