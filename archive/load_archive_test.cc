/*
 * Feeds whole document texts to loadArchive and checks either the exact refusal message or the
 * members of the Archive that comes back. Documents are mostly put together with ArchiveDoc, with
 * verbatim or string literals where the text must hold something a builder would not write. They
 * then pass through load, which runs the fast validating pass and, on a type error, the slower
 * member-by-member path. The messages compared are what a user would see, so rewording one in the
 * loader or reordering its checks breaks these tests.
 */
#include "archive/load_archive.h"

#include <gtest/gtest.h>

#include "archive/testing/archive_doc.h"
#include "core/urls.h"

namespace tov {
namespace {

using testing::arr;
using testing::ArchiveDoc;
using testing::obj;
using testing::transcriptURL;
using testing::verbatim;

// The archive shares ownership of the buffer made here. Its Records and Root are views into that
// buffer, so they stay readable for as long as the returned archive is held.
Result<std::shared_ptr<Archive>> load(const std::string& doc) {
  return loadArchive(std::make_shared<const Bytes>(std::string_view(doc)));
}

// A record as another writer leaves it: only the members the loader reads.
testing::Json record(const std::string& u, const std::string& branch, const std::string& parseVersion) {
  // `branch` and `parseVersion` together decide whether the loader indexes the record as legacy;
  // `jpLines` is only checked to be a list of texts or nulls.
  return obj({{"url", u}, {"jpLines", arr({"あいうえお"})}, {"branch", branch}, {"parseVersion", parseVersion}});
}

// Several documents carry two faults to pin down which is reported first: with `queue` an object
// and `completed` a number, the queue message wins because buildArchive tests queueBad before
// completedBad.
TEST(LoadArchiveTest, RefusalsInCheckOrderWithExactMessages) {
  const std::string url1 = transcriptURL(1);
  // Gives a fresh document with one valid queue item, so a case gets past the queue checks and
  // fails at the member it adds. Nothing is marked as collected, which is why the audit and
  // recheck cases for url1 are refused.
  auto queued = [] { return ArchiveDoc().queue(1, "t"); };
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {"[1]", "JSON読み込み失敗: JSONの型が違います: オブジェクトが必要です（配列）"},
      // A syntax error outranks a root of the wrong type.
      {"[\"x\"]]", "JSON読み込み失敗: JSON構文エラー: "},
      {"\"a\" x", "JSON読み込み失敗: JSON構文エラー: "},
      {"{\"queue\":[}", "JSON読み込み失敗: "},
      {"{\"queue\":[], \"x\":\"\xff\"}", "JSON読み込み失敗: "},
      {ArchiveDoc().set("completed", arr()).str(), "登録URLの一覧（項目「queue」）がないか、形が違います"},
      {ArchiveDoc().set("queue", obj()).set("completed", 3).str(), "登録URLの一覧（項目「queue」）がないか、形が違います"},
      {ArchiveDoc().set("completed", 3).add("queue", obj({{"url", 5}})).str(), "登録URLの一覧（項目「queue」）がないか、形が違います"},
      {queued().add("completed", 1).str(), "収集済みURLの一覧（項目「completed」）の形が違います"},
      {queued().set("records", obj()).str(), "本文レコードの一覧（項目「records」）の形が違います"},
      {ArchiveDoc().queue("t", "http://" + std::string(sourceHost()) + "/jp/transcript/1").str(),
       "許可されないURL: \"http://" + std::string(sourceHost()) + "/jp/transcript/1\""},
      {queued().completed(url1 + "?x").str(), "収集済みURLの一覧（項目「completed」）に使えないURLがあります: \"" + url1 + "?x\""},
      {queued().add("branchAudits", obj({{"url", url1}, {"status", "s"}})).str(), "分岐監査の一覧（項目「branchAudits」）に未収集のページがあります"},
      {queued().add("branchAudits", obj({{"url", url1}, {"status", ""}})).str(),
       "分岐監査の一覧（項目「branchAudits」）の記録が不正です: 分岐監査のURL・結果番号・状態が不正です"},
      {queued().set("branchAudits", 3).str(), "分岐監査の一覧（項目「branchAudits」）を読めません: JSONの型が違います: 配列が必要です（数値）"},
      {queued().add("textRechecks", obj({{"url", url1}, {"at", "a"}, {"status", "s"}})).str(),
       "本文再確認の一覧（項目「textRechecks」）のURLまたは本文が不正です"},
      {queued().record(record(url1, "", "")).record(5).str(), "本文レコード（項目「records」）に壊れた記録があります"},
      {queued().record(obj({{"url", "https://other.example/jp/transcript/1"}})).str(),
       "本文レコード（項目「records」）に許可されないURLがあります"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto arc = load(c.doc);
    ASSERT_FALSE(arc.ok());
    EXPECT_EQ(arc.error().message().substr(0, c.want.size()), c.want);
    // An expected text ending in a space is only a prefix, since the parser's own detail follows
    // it. Other texts must match to the last character.
    if (c.want.back() != ' ') {
      EXPECT_EQ(arc.error().message(), c.want);
    }
  }
}

TEST(LoadArchiveTest, BuildsEntriesNamesAndLegacyIndex) {
  const std::string url1 = transcriptURL(1);
  // Three queue items give two entries, because url1 with a trailing slash has the same canonical
  // URL as page 1. The three records differ only in branch and parseVersion, to exercise the
  // legacy index.
  std::string doc = ArchiveDoc()
                        .set("settings", verbatim("{\"a\":[1, 2]}"))
                        .queue("  Spring \t Event ", url1 + "/")
                        .queue(1, "second")
                        .queue(2, "x")
                        .completed(1)
                        .completed(9)
                        .record(record(url1, "結果2", "ext-1"))
                        .record(record(url1, "結果2", "ext-2"))
                        .record(record(url1, "結果3", "desktop-0.2.3"))
                        .add("characters", obj({{"key", "a"}}))
                        .character("b", "花子")
                        .owners(url1, {"a", "b"})
                        .str();
  auto arc = load(doc);
  ASSERT_TRUE(arc.ok()) << arc.error().message();
  const Archive& a = **arc;
  ASSERT_EQ(a.Entries.size(), 2u);
  EXPECT_EQ(a.Entries[0].url, url1);
  EXPECT_EQ(a.Entries[0].title, "Spring Event") << "the first queue title wins";
  // Key "a" has a row without a name, so it adds nothing to the join and no "・" appears before the
  // name of "b".
  EXPECT_EQ(a.Entries[0].name, "花子");
  EXPECT_TRUE(a.Entries[0].saved);
  EXPECT_EQ(a.Entries[1].name, "");
  EXPECT_EQ(a.Completed.size(), 2u) << "a completed URL need not be queued";
  EXPECT_EQ(a.People, 2);
  // Both 結果2 records share one key and try_emplace keeps the first, ext-1. The 結果3 record is left
  // out because its parseVersion starts with "desktop-".
  ASSERT_EQ(a.LegacyByBranch.size(), 1u);
  EXPECT_EQ(a.LegacyByBranch.at(url1 + "|結果2"), record(url1, "結果2", "ext-1").str());
  ASSERT_EQ(a.Records.size(), 3u);
  // The last record has no following element to mark its end, so this also checks that its text
  // stops at its own closing brace.
  EXPECT_EQ(a.Records[2], record(url1, "結果3", "desktop-0.2.3").str());
  EXPECT_EQ(a.Root.at("settings"), "{\"a\":[1, 2]}");
}

TEST(LoadArchiveTest, NullQueueIsEmptyAndLimitsAreInclusive) {
  // A null queue reads as an empty list, whereas a document without the member is refused.
  auto arc = load("{\"queue\":null}");
  ASSERT_TRUE(arc.ok()) << arc.error().message();
  EXPECT_TRUE((*arc)->Entries.empty());

  auto queueOf = [](size_t n) {
    ArchiveDoc doc;
    doc.set("queue", arr());
    for (size_t i = 0; i < n; ++i) doc.queue(static_cast<int>(i), "t");
    return doc.str();
  };
  EXPECT_TRUE(load(queueOf(kMaxQueueItems)).ok());
  // The limit is tested with `>` on the raw queue length, before URLs are checked or duplicates
  // dropped: 200000 items pass and 200001 do not.
  auto over = load(queueOf(kMaxQueueItems + 1));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "検証範囲を超える登録件数です");
}

TEST(LoadArchiveTest, DeepNestingAnywhereIsRefusedWithoutCrashing) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto queued = [] { return ArchiveDoc().queue(1, "t"); };
  // The nesting sits in an undecoded member, in the queue, in a record member the loader skips and
  // in a character key. The last matters because decodeCharacters forgives a wrong type but must
  // still pass on a syntax error.
  for (const std::string& doc :
       {queued().set("unknown", verbatim(deep)).str(), ArchiveDoc().set("queue", verbatim(deep)).str(),
        queued().record(obj({{"url", transcriptURL(1)}, {"x", verbatim(deep)}})).str(),
        queued().add("characters", obj({{"key", verbatim(deep)}})).str()}) {
    SCOPED_TRACE(doc.substr(0, 120));
    auto arc = load(doc);
    ASSERT_FALSE(arc.ok());
    EXPECT_EQ(arc.error().message(), "JSON読み込み失敗: JSON構文エラー: 入れ子が深すぎます（10000段まで）");
  }
}

TEST(LoadArchiveTest, AcceptsWhatBrowserSideExportersWrite) {
  // A cut emoji as a lone surrogate escape, numbers beyond 64 bits in members
  // nobody interprets; the raw texts stay byte for byte.
  const std::string url1 = transcriptURL(1);
  // The doubled backslashes put the escapes themselves into the JSON text, not the characters they
  // stand for.
  const std::string rec = "{\"url\":\"" + url1 + "\",\"jpLines\":[\"\\ud83d\"],\"branch\":\"結果1\\udc00\"}";
  std::string doc =
      ArchiveDoc()
          .add("queue", obj({{"title", verbatim("\"emoji \\ud83d\"")}, {"url", url1}}))
          .record(verbatim(rec))
          .set("settings", verbatim("{\"n\":18446744073709552000,\"m\":-9223372036854775809,\"f\":1.8e308}"))
          .str();
  auto arc = load(doc);
  ASSERT_TRUE(arc.ok()) << arc.error().message();
  EXPECT_EQ((*arc)->Entries[0].title, "emoji \uFFFD");
  EXPECT_EQ((*arc)->Records[0], rec);
  // The key is built from the decoded branch, so the lone surrogate has become U+FFFD here while
  // the raw record above keeps its escape. With no parseVersion the record counts as legacy.
  EXPECT_EQ((*arc)->LegacyByBranch.count(url1 + "|結果1\uFFFD"), 1u);
  EXPECT_EQ((*arc)->Root.at("settings"), "{\"n\":18446744073709552000,\"m\":-9223372036854775809,\"f\":1.8e308}");

  struct Case {
    std::string doc, want;
  } refusals[] = {
      {"null", "登録URLの一覧（項目「queue」）がないか、形が違います"},
      {"not json", "JSON読み込み失敗: JSON構文エラー: "},
      {"", "JSON読み込み失敗: JSON構文エラー: 中身がありません（1行1列）"},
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
  const std::string url1 = transcriptURL(1);
  // The last row names "key" twice, which only a hand-written text can.
  std::string doc = ArchiveDoc()
                        .queue(1, "t")
                        .character("a", "A")
                        .add("characters", 5)
                        .add("characters", obj({{"key", "b"}, {"name", 7}}))
                        .add("characters", arr({1}))
                        .add("characters", verbatim("{\"key\":\"c\",\"name\":\"C\",\"key\":false}"))
                        .put("eventOwners", "x", 3)
                        .owners(url1, {"a", "c"})
                        .str();
  auto arc = load(doc);
  ASSERT_TRUE(arc.ok()) << arc.error().message();
  // All five rows count, including the number and the array, which become empty rows.
  EXPECT_EQ((*arc)->People, 5);
  // Five rows leave four names because the two empty rows share the key "". The numeric name of
  // "b" stays empty, and the later `"key":false` does not overwrite "c".
  EXPECT_EQ((*arc)->Names, (std::map<std::string, std::string, std::less<>>{{"", ""}, {"a", "A"}, {"b", ""}, {"c", "C"}}));
  // The owners key "x" matches no entry, so its value 3 is skipped without being read as a list.
  EXPECT_EQ((*arc)->Entries[0].name, "A・C");
  EXPECT_EQ((*arc)->Owners().at(url1).items(), (std::vector<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace tov
