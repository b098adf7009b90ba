/*
 * Pins the JSON form of the registry records by comparing exact texts. encode writes a value
 * through toJson, decoded reads a text through json::decodeRaw, and checkRoundTrips runs both
 * directions over a table of cases. Since whole strings are compared, key order, escaping and
 * omitted members are all part of what is tested. The later tests cover nulls, unknown members,
 * wrong types, repeated keys and lists that fail part way.
 */
#include "registry/registry_records.h"

#include <gtest/gtest.h>

namespace tov {
namespace {

template <class T>
std::string encode(const T& v) {
  JsonWriter w;
  toJson(w, v);
  return w.take();
}

// A failed decode is reported with its message but does not end the test; the partly filled value
// is still returned and compared by the caller.
template <class T>
T decoded(std::string_view text) {
  // Value-initialised, so members missing from the text compare as empty or 0.
  T out{};
  Error err = json::decodeRaw(text, &out);
  EXPECT_TRUE(err.ok()) << err.message();
  return out;
}

// Each record encodes to `json` and decodes back to itself.
template <class T>
struct RoundTrip {
  std::string name;
  T value;
  std::string json;
};

// Callers have to name T, because it cannot be deduced from a braced list of cases.
template <class T>
void checkRoundTrips(const std::vector<RoundTrip<T>>& cases) {
  for (const auto& c : cases) {
    // Names the case in the failure output, as both checks below sit on the same lines for every
    // case.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.value), c.json);
    EXPECT_EQ(decoded<T>(c.json), c.value);
  }
}

TEST(registryRecords, SourcePageRoundTrip) {
  checkRoundTrips<SourcePage>({
      {"full",
       {"https://h/jp/character/12", "<A&B>", "character", "https://h/jp/characters", "2024-05-01T10:00:00Z"},
       R"({"url":"https://h/jp/character/12","title":"\u003cA\u0026B\u003e","type":"character",)"
       R"("originPage":"https://h/jp/characters","queuedAt":"2024-05-01T10:00:00Z"})"},
      {"optional keys omitted", {"https://h/jp/cards", "", "support", "", ""},
       R"({"url":"https://h/jp/cards","title":"","type":"support"})"},
  });
}

// The initialisers are positional, so reordering the struct's fields changes what these cases
// mean. The last case sets source alone, which shows that each optional key is dropped
// independently of its neighbours.
TEST(registryRecords, CharacterRowRoundTrip) {
  checkRoundTrips<CharacterRow>({
      {"full",
       {"tov_character_12", "名前", "12", "https://h/jp/character/12", "12", "Windows版人物ページ走査", "未照合",
        "local-provisional", "2024-05-01T10:00:00Z"},
       R"({"key":"tov_character_12","name":"名前","pageId":"12","pageUrl":"https://h/jp/character/12",)"
       R"("siteCharacterId":"12","source":"Windows版人物ページ走査","dbKeyStatus":"未照合",)"
       R"("keyKind":"local-provisional","autoRegisteredAt":"2024-05-01T10:00:00Z"})"},
      {"optional keys omitted", {"k", "", "", "", "", "", "", "", ""},
       R"({"key":"k","name":"","pageId":"","pageUrl":""})"},
      {"one optional key kept", {"k", "n", "1", "u", "", "Windows版の人物登録", "", "", ""},
       R"({"key":"k","name":"n","pageId":"1","pageUrl":"u","source":"Windows版の人物登録"})"},
  });
}

// The counters hold 1 to 6, all different, so two swapped keys would show up in either direction.
TEST(registryRecords, ScanEntryRoundTrip) {
  // Used both in the value and in the expected text, which also checks that Japanese text is
  // written unescaped.
  const std::string note = "表示済みの通常リンクのみ。隠れたリンク・分岐の網羅は未検証";
  checkRoundTrips<ScanEntry>({
      {"all counters",
       {1, 2, 3, 4, 5, 6, "2024-05-01T10:00:00Z", "a[href]", note, 40, 9, 3},
       R"({"newTranscriptUrls":1,"existingTranscriptUrls":2,"newSourcePages":3,"existingSourcePages":4,)"
       R"("recognizedSourceLinks":5,"ignoredLinks":6,"at":"2024-05-01T10:00:00Z","method":"a[href]",)"
       R"("note":")" + note + R"(","scanned":40,"transcriptLinks":9,"sourceLinks":3})"},
      {"zero counters omitted, totals kept", {0, 0, 0, 0, 0, 0, "", "", "", 0, 0, 0},
       R"({"at":"","method":"","note":"","scanned":0,"transcriptLinks":0,"sourceLinks":0})"},
  });
}

TEST(registryRecords, DecodeDropsUnknownMembersAndKeepsZeroForNull) {
  EXPECT_EQ(decoded<SourcePage>(R"({"url":"u","extra":{"a":[1,null]},"title":null,"type":"event"})"),
            (SourcePage{"u", "", "event", "", ""}));
  // A null in place of the whole record is no error and gives a default record.
  EXPECT_EQ(decoded<SourcePage>("null"), SourcePage{});
  EXPECT_EQ(decoded<ScanEntry>(R"({"scanned":null,"ignoredLinks":2,"x":true})"),
            (ScanEntry{0, 0, 0, 0, 0, 2, "", "", "", 0, 0, 0}));
  // aliases is gone after decoding and encoding again, which is what happens to unknown members
  // whenever a list is rewritten.
  EXPECT_EQ(encode(decoded<CharacterRow>(R"({"key":"k","aliases":["a"],"name":"n","pageId":"1","pageUrl":"u"})")),
            R"({"key":"k","name":"n","pageId":"1","pageUrl":"u"})");
}

TEST(registryRecords, DecodeRejectsWrongTypesAndBrokenUnknownMembers) {
  // In order: a number where a string belongs, a syntax error inside a member that would be
  // dropped anyway, and an array where the record should be an object.
  const std::string bad[] = {
      R"({"url":1})",
      R"({"url":"u","extra":[1,}])",
      R"(["u"])",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    SourcePage p;
    EXPECT_FALSE(json::decodeRaw(text, &p).ok());
  }
  // Neither a quoted number nor a fraction is converted to an int.
  ScanEntry s;
  EXPECT_FALSE(json::decodeRaw(R"({"scanned":"3"})", &s).ok());
  EXPECT_FALSE(json::decodeRaw(R"({"scanned":1.5})", &s).ok());
}

TEST(registryRecords, ListsAndMapRoundTrip) {
  const std::string queue =
      R"([{"url":"a","title":"A","type":"support"},{"url":"b","title":"B","type":"other","originPage":"a"}])";
  auto pages = decoded<std::vector<SourcePage>>(queue);
  EXPECT_EQ(pages, (std::vector<SourcePage>{{"a", "A", "support", "", ""}, {"b", "B", "other", "a", ""}}));
  EXPECT_EQ(encode(pages), queue);

  const std::string rows = R"([{"key":"k1","name":"n1","pageId":"1","pageUrl":"u1"}])";
  auto chars = decoded<std::vector<CharacterRow>>(rows);
  // Stops the test here, since the next line indexes the first row.
  ASSERT_EQ(chars.size(), 1u);
  EXPECT_EQ(chars[0].key, "k1");
  EXPECT_EQ(encode(chars), rows);

  // Keys come back in ascending byte order; a repeated key keeps the last value.
  auto scans = decoded<std::map<std::string, ScanEntry>>(
      R"({"https://h/jp/z":{"scanned":1},"https://h/jp/a":{"scanned":2},"https://h/jp/z":{"scanned":3}})");
  // The z key is read first with 1 and last with 3; it comes out once, after a, with 3.
  EXPECT_EQ(encode(scans),
            R"({"https://h/jp/a":{"at":"","method":"","note":"","scanned":2,"transcriptLinks":0,"sourceLinks":0},)"
            R"("https://h/jp/z":{"at":"","method":"","note":"","scanned":3,"transcriptLinks":0,"sourceLinks":0}})");

  EXPECT_TRUE(decoded<std::vector<SourcePage>>("null").empty());
  EXPECT_TRUE(decoded<std::vector<CharacterRow>>("[]").empty());
  EXPECT_TRUE((decoded<std::map<std::string, ScanEntry>>("null").empty()));
}

// The title 7 stops the read at the second element: b keeps the url decoded before the error, and
// c is never reached.
TEST(registryRecords, ListDecodeErrorKeepsWhatWasRead) {
  std::vector<SourcePage> pages;
  Error err = json::decodeRaw(R"([{"url":"a"},{"url":"b","title":7},{"url":"c"}])", &pages);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(pages, (std::vector<SourcePage>{{"a", "", "", "", ""}, {"b", "", "", "", ""}}));

  // An array is refused before any key is read, so the map stays empty.
  std::map<std::string, ScanEntry> scans;
  EXPECT_FALSE(json::decodeRaw(R"([{"scanned":1}])", &scans).ok());
  EXPECT_TRUE(scans.empty());
}

}  // namespace
}  // namespace tov
