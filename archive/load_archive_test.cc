#include "archive/load_archive.h"

#include <gtest/gtest.h>

#include "core/urls.h"

namespace tov {
namespace {

std::string url(int n) { return sourceOrigin() + "/jp/transcript/" + std::to_string(n); }

Result<std::shared_ptr<Archive>> load(const std::string& doc) {
  return loadArchive(std::make_shared<const Bytes>(std::string_view(doc)));
}

std::string record(const std::string& u, const std::string& branch, const std::string& parseVersion) {
  return "{\"url\":\"" + u + "\",\"jpLines\":[\"あいうえお\"],\"branch\":\"" + branch + "\",\"parseVersion\":\"" +
         parseVersion + "\"}";
}

TEST(LoadArchiveTest, RefusalsInCheckOrderWithExactMessages) {
  const std::string q = "\"queue\":[{\"title\":\"t\",\"url\":\"" + url(1) + "\"}]";
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {"[1]", "JSON読み込み失敗: JSONの型が違います: オブジェクトが必要です（配列）"},
      {"{\"queue\":[}", "JSON読み込み失敗: "},
      {"{\"queue\":[], \"x\":\"\xff\"}", "JSON読み込み失敗: "},
      {"{\"completed\":[]}", "queueが不正です"},
      {"{\"queue\":{},\"completed\":3}", "queueが不正です"},
      {"{\"completed\":3,\"queue\":[{\"url\":5}]}", "queueが不正です"},
      {"{" + q + ",\"completed\":[1]}", "completedが不正です"},
      {"{" + q + ",\"records\":{}}", "recordsが不正です"},
      {"{\"queue\":[{\"title\":\"t\",\"url\":\"http://" + std::string(sourceHost()) + "/jp/transcript/1\"}]}",
       "許可されないURL: \"http://" + std::string(sourceHost()) + "/jp/transcript/1\""},
      {"{" + q + ",\"completed\":[\"" + url(1) + "?x\"]}", "completedのURLが不正です: \"" + url(1) + "?x\""},
      {"{" + q + ",\"branchAudits\":[{\"url\":\"" + url(1) + "\",\"status\":\"s\"}]}",
       "branchAuditsに未収集URLがあります"},
      {"{" + q + ",\"branchAudits\":[{\"url\":\"" + url(1) + "\",\"status\":\"\"}]}",
       "branchAuditsの記録が不正です: 分岐監査のURL・結果番号・状態が不正です"},
      {"{" + q + ",\"branchAudits\":3}", "branchAuditsが不正です: JSONの型が違います: 配列が必要です（数値）"},
      {"{" + q + ",\"textRechecks\":[{\"url\":\"" + url(1) + "\",\"at\":\"a\",\"status\":\"s\"}]}",
       "textRechecksのURLまたは本文が不正です"},
      {"{" + q + ",\"records\":[" + record(url(1), "", "") + ",5]}", "recordのJSONが破損しています"},
      {"{" + q + ",\"records\":[{\"url\":\"https://other.example/jp/transcript/1\"}]}",
       "recordに許可されないURLが含まれます"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto arc = load(c.doc);
    ASSERT_FALSE(arc.ok());
    EXPECT_EQ(arc.error().message().substr(0, c.want.size()), c.want);
    if (c.want.back() != ' ') EXPECT_EQ(arc.error().message(), c.want);
  }
}

TEST(LoadArchiveTest, BuildsEntriesNamesAndLegacyIndex) {
  std::string doc = "{\"settings\":{\"a\":[1, 2]},"
                    "\"queue\":[{\"title\":\"  Spring \\t Event \",\"url\":\"" + url(1) + "/\"},"
                    "{\"title\":\"second\",\"url\":\"" + url(1) + "\"},{\"title\":\"x\",\"url\":\"" + url(2) + "\"}],"
                    "\"completed\":[\"" + url(1) + "\",\"" + url(9) + "\"],"
                    "\"records\":[" + record(url(1), "結果2", "ext-1") + "," + record(url(1), "結果2", "ext-2") + "," +
                    record(url(1), "結果3", "desktop-0.2.3") + "],"
                    "\"characters\":[{\"key\":\"a\"},{\"key\":\"b\",\"name\":\"花子\"}],"
                    "\"eventOwners\":{\"" + url(1) + "\":[\"a\",\"b\"]}}";
  auto arc = load(doc);
  ASSERT_TRUE(arc.ok()) << arc.error().message();
  const Archive& a = **arc;
  ASSERT_EQ(a.Entries.size(), 2u);
  EXPECT_EQ(a.Entries[0].url, url(1));
  EXPECT_EQ(a.Entries[0].title, "Spring Event") << "the first queue title wins";
  EXPECT_EQ(a.Entries[0].name, "花子");
  EXPECT_TRUE(a.Entries[0].saved);
  EXPECT_EQ(a.Entries[1].name, "");
  EXPECT_EQ(a.Completed.size(), 2u) << "a completed URL need not be queued";
  EXPECT_EQ(a.People, 2);
  ASSERT_EQ(a.LegacyByBranch.size(), 1u);
  EXPECT_EQ(a.LegacyByBranch.at(url(1) + "|結果2"), record(url(1), "結果2", "ext-1"));
  ASSERT_EQ(a.Records.size(), 3u);
  EXPECT_EQ(a.Records[2], record(url(1), "結果3", "desktop-0.2.3"));
  EXPECT_EQ(a.Root.at("settings"), "{\"a\":[1, 2]}");
}

TEST(LoadArchiveTest, NullQueueIsEmptyAndLimitsAreInclusive) {
  auto arc = load("{\"queue\":null}");
  ASSERT_TRUE(arc.ok()) << arc.error().message();
  EXPECT_TRUE((*arc)->Entries.empty());

  auto queueOf = [](size_t n) {
    std::string doc = "{\"queue\":[";
    for (size_t i = 0; i < n; ++i) {
      if (i) doc += ',';
      doc += "{\"title\":\"t\",\"url\":\"" + url(static_cast<int>(i)) + "\"}";
    }
    return doc + "]}";
  };
  EXPECT_TRUE(load(queueOf(kMaxQueueItems)).ok());
  auto over = load(queueOf(kMaxQueueItems + 1));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "検証範囲を超える登録件数です");
}

TEST(LoadArchiveTest, DeepNestingAnywhereIsRefusedWithoutCrashing) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string q = "\"queue\":[{\"title\":\"t\",\"url\":\"" + url(1) + "\"}]";
  for (const std::string& doc : {"{" + q + ",\"unknown\":" + deep + "}", "{\"queue\":" + deep + "}",
                                 "{" + q + ",\"records\":[{\"url\":\"" + url(1) + "\",\"x\":" + deep + "}]}",
                                 "{" + q + ",\"characters\":[{\"key\":" + deep + "}]}"}) {
    SCOPED_TRACE(doc.substr(0, 120));
    auto arc = load(doc);
    ASSERT_FALSE(arc.ok());
    EXPECT_EQ(arc.error().message(), "JSON読み込み失敗: JSON構文エラー: 入れ子が深すぎます（10000段まで）");
  }
}

TEST(LoadArchiveTest, AcceptsWhatBrowserSideExportersWrite) {
  // A cut emoji as a lone surrogate escape, numbers beyond 64 bits in members
  // nobody interprets; the raw texts stay byte for byte.
  const std::string rec = "{\"url\":\"" + url(1) + "\",\"jpLines\":[\"\\ud83d\"],\"branch\":\"結果1\\udc00\"}";
  std::string doc = "{\"queue\":[{\"title\":\"emoji \\ud83d\",\"url\":\"" + url(1) +
                    "\"}],\"records\":[" + rec + "],\"settings\":{\"n\":18446744073709552000,\"m\":-9223372036854775809,"
                    "\"f\":1.8e308}}";
  auto arc = load(doc);
  ASSERT_TRUE(arc.ok()) << arc.error().message();
  EXPECT_EQ((*arc)->Entries[0].title, "emoji \uFFFD");
  EXPECT_EQ((*arc)->Records[0], rec);
  EXPECT_EQ((*arc)->LegacyByBranch.count(url(1) + "|結果1\uFFFD"), 1u);
  EXPECT_EQ((*arc)->Root.at("settings"), "{\"n\":18446744073709552000,\"m\":-9223372036854775809,\"f\":1.8e308}");

  struct Case {
    std::string doc, want;
  } refusals[] = {
      {"null", "queueが不正です"},
      {"not json", "JSON読み込み失敗: JSON構文エラー: "},
      {"", "JSON読み込み失敗: JSON構文エラー: Empty: no JSON found"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.doc);
    auto refused = load(c.doc);
    ASSERT_FALSE(refused.ok());
    std::string got = refused.error().message();
    EXPECT_EQ(c.want.back() == ' ' ? got.substr(0, c.want.size()) : got, c.want);
  }
}

TEST(LoadArchiveTest, CharacterRowsAfterAMalformedRowStillCount) {
  std::string doc = "{\"queue\":[{\"title\":\"t\",\"url\":\"" + url(1) + "\"}],"
                    "\"characters\":[{\"key\":\"a\",\"name\":\"A\"},5,{\"key\":\"b\",\"name\":7},[1],"
                    "{\"key\":\"c\",\"name\":\"C\",\"key\":false}],"
                    "\"eventOwners\":{\"x\":3,\"" + url(1) + "\":[\"a\",\"c\"]}}";
  auto arc = load(doc);
  ASSERT_TRUE(arc.ok()) << arc.error().message();
  EXPECT_EQ((*arc)->People, 5);
  EXPECT_EQ((*arc)->Names, (std::map<std::string, std::string, std::less<>>{{"", ""}, {"a", "A"}, {"b", ""}, {"c", "C"}}));
  EXPECT_EQ((*arc)->Entries[0].name, "A・C");
  EXPECT_EQ((*arc)->Owners().at(url(1)).items(), (std::vector<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace tov
