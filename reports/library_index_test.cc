/*
 * Exercises the library index from the outside: in-memory archives are built from page and record
 * lists, queried through archiveLibrary, and compared by page numbers, counts, previews or exact
 * JSON. The cases run from the text primitive lowerContains through parameter checks to filtering,
 * sorting, paging and line search. Two fixtures rebuild their archive for each test, so a test may
 * rely on the page numbers given in SetUp. Page numbers stand in for rows throughout, which is why
 * expected results are short strings such as "1 3 5".
 */
#include "reports/library_index.h"

#include <gtest/gtest.h>

#include "archive/recheck_eligibility.h"
#include "reports/library_fixture.h"
#include "core/text.h"
#include "reports/stored_records.h"

// Queries and pages name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tov {
namespace {

using librarytest::archiveOf;
using librarytest::branchAudit;
using librarytest::rec;
using testing::sourceURL;
using testing::transcriptURL;

// The page numbers of the rows, in order.
std::string pagesOf(const LibraryPage& p) {
  std::string out;
  for (const LibraryResult& r : p.items) {
    // Keeps what follows the last slash, which for these transcript URLs is the page number; the
    // separating space is left out before the first row, so no rows give an empty string.
    out += (out.empty() ? "" : " ") + r.URL.substr(r.URL.rfind('/') + 1);
  }
  return out;
}

// The needle must already be lower-cased by the caller, since only the text is folded: full-width
// "ＡＢＣ" contains "ａｂ" but not "ＡＢ". The table also covers an empty needle, which matches, and an
// invalid byte, which matches the replacement character.
TEST(LowerContainsTest, AgreesWithLowerCasingTheWholeText) {
  struct Case {
    std::string text, needle;
    bool want;
  } cases[] = {
      {"海へ行こう！", "行こ", true},     {"ＡＢＣの話", "ａｂ", true},    {"ＡＢＣの話", "ＡＢ", false},
      {"ミナモ……。", "ミナモ…", true}, {"Hello 海", "hello", true},       {"ΩＺ", "ω", true},
      {"Ⅻ章", "ⅻ", true},               {"Émile", "ém", true},            {"a\xff" "b", "a\xef\xbf\xbd" "b", true},
      {"ｶﾀｶﾅ", "ｶﾀ", true},             {"海", "", true},                 {"", "海", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.needle);
    EXPECT_EQ(lowerContains(c.text, c.needle), c.want);
    // Ties the search to its definition, so a faster implementation cannot drift from folding the
    // whole text first.
    EXPECT_EQ(lowerContains(c.text, c.needle), contains(toLower(c.text), c.needle));
  }
}

// The checks run in the order kind, saved, audit, sort. Rejected rows often carry further bad
// values behind the first one, so the message shows which check came first: kind "other" with
// three bad values after it still reports the kind. Surrounding spaces are accepted, another
// letter case is not, and a negative offset or zero limit is no error.
TEST(ArchiveLibraryTest, ParametersAreCheckedInOrderBeforeTheArchive) {
  auto arc = archiveOf({{1, "題", true}}, {});
  struct Case {
    LibraryQuery q;
    std::string want;  // empty: accepted
  } cases[] = {
      {{.kind = "support "}, ""},
      {{.kind = " unclassified", .saved = "all", .audit = "all", .sort = "url"}, ""},
      {{.kind = "Support"}, "不正な出典分類です"},
      {{.kind = "other", .saved = "x", .audit = "x", .sort = "x"}, "不正な出典分類です"},
      {{.saved = "saved ", .audit = "x", .sort = "x"}, "不正な収集状態です"},
      {{.saved = "pending", .audit = "initial", .sort = "x"}, "不正な監査分類です"},
      {{.audit = "no-visible-controls", .sort = "newest"}, "不正な表示順です"},
      {{.sort = "title", .offset = -4, .limit = 0}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q.kind + "|" + c.q.saved + "|" + c.q.audit + "|" + c.q.sort);
    // The same message is wanted with and without an archive, which holds only if the parameters
    // are checked before the null case returns.
    for (const Archive* a : {static_cast<const Archive*>(nullptr), static_cast<const Archive*>(arc.get())}) {
      auto r = archiveLibrary(a, c.q);
      EXPECT_EQ(r.ok() ? "" : r.error().message(), c.want);
    }
  }
}

TEST(ArchiveLibraryTest, WithoutArchiveTheAnswerIsEmpty) {
  auto r = archiveLibrary(nullptr, {.event = "x"});
  ASSERT_TRUE(r.ok());
  JsonWriter w;
  toJson(w, *r);
  EXPECT_EQ(w.str(), R"({"items":[],"matchedSaved":0,"note":"原典JSONを取り込むと索引を表示できます。","total":0})");
}

class LibraryFiltersTest : public ::testing::Test {
 protected:
  // Pages are listed out of URL order so that sorting has work to do. Equal titles come in pairs
  // (3 and 4, 1 and 5) to exercise the URL tie-break.
  void SetUp() override {
    arc = archiveOf(
        {
            {3, "Beta", true, {sourceURL("/jp/event/7"), sourceURL("/jp/character/2")}, "花子"},
            {1, "alpha", true, {sourceURL("/jp/support/5")}},
            {4, "Beta", false, {sourceURL("/jp/other/1")}},
            {2, "Gamma", false, {}, "太郎"},
            {5, "alpha", true, {}},
        },
        {rec(1, "表示中", {"a"})});
    // Of the saved pages, 3 gets a verified audit, 5 a content difference, and 1 none, so each
    // audit filter picks exactly one row.
    arc->AddedBranchAudits.push_back(branchAudit(3, "全分岐を画面切替で機械確認"));
    arc->AddedBranchAudits.push_back(branchAudit(5, "抽出差分・要確認"));
  }
  std::shared_ptr<Archive> arc;
};

// matchedSaved counts the saved rows among the matches: " BETA " is trimmed and case-folded,
// matches pages 3 and 4, and counts 1 because page 4 is pending. Sorting by title is
// case-sensitive, so "Beta" and "Gamma" come before "alpha".
TEST_F(LibraryFiltersTest, RowsPassEveryFilterInTheChosenOrder) {
  struct Case {
    const char* name;
    LibraryQuery q;
    std::string pages;
    int64_t matchedSaved;
  } cases[] = {
      {"all by URL", {}, "1 2 3 4 5", 3},
      {"saved", {.saved = "saved"}, "1 3 5", 3},
      {"pending", {.saved = "pending"}, "2 4", 0},
      {"support", {.kind = "support"}, "1", 1},
      {"character", {.kind = "character"}, "3", 1},
      {"unclassified: no classified source page", {.kind = "unclassified"}, "2 4 5", 1},
      {"event in title and URL, any case", {.event = " BETA "}, "3 4", 1},
      {"event matches the URL", {.event = "transcript/2"}, "2", 0},
      {"character names", {.character = "花"}, "3", 1},
      {"audit unexamined: saved only", {.audit = "unexamined"}, "1", 1},
      {"audit verified", {.audit = "verified"}, "3", 1},
      {"audit content-diff", {.audit = "content-diff"}, "5", 1},
      {"title, then URL", {.sort = "title"}, "3 4 2 1 5", 3},
      {"pending first", {.sort = "pending"}, "2 4 1 3 5", 3},
      {"pending first, filtered", {.event = "a", .sort = "pending"}, "2 4 1 3 5", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = archiveLibrary(arc.get(), c.q);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(pagesOf(*r), c.pages);
    // Holds because five rows fit on one page of the default size; total itself is not limited by
    // paging.
    EXPECT_EQ(r->total, static_cast<int64_t>(r->items.size()));
    EXPECT_EQ(r->matchedSaved, c.matchedSaved);
  }
}

// Only three rows are listed, yet total stays 5 and matchedSaved 3, since both are counted before
// the page is cut. Pending rows carry the unexamined status here although the unexamined filter
// leaves them out.
TEST_F(LibraryFiltersTest, RowsCarryKindsAuditClassAndName) {
  auto r = archiveLibrary(arc.get(), {.sort = "pending", .limit = 3});
  ASSERT_TRUE(r.ok());
  JsonWriter w;
  toJson(w, *r);
  EXPECT_EQ(w.str(),
            "{\"items\":["
            "{\"url\":\"" + transcriptURL(2) + "\",\"title\":\"Gamma\",\"name\":\"太郎\",\"saved\":false,"
            "\"kinds\":[\"unclassified\"],\"auditStatus\":\"unexamined\",\"auditLabel\":\"未監査\"},"
            "{\"url\":\"" + transcriptURL(4) + "\",\"title\":\"Beta\",\"saved\":false,"
            "\"kinds\":[\"unclassified\"],\"auditStatus\":\"unexamined\",\"auditLabel\":\"未監査\"},"
            "{\"url\":\"" + transcriptURL(1) + "\",\"title\":\"alpha\",\"saved\":true,"
            "\"kinds\":[\"support\"],\"auditStatus\":\"unexamined\",\"auditLabel\":\"可視分岐は未確認\"}],"
            "\"matchedSaved\":3,\"note\":\"人物名は人物ページへの掲載関係です。話者候補検索は保存済みJP近傍の未監査候補のみ。"
            "いずれも本人発言・ゲーム原本との一致を証明しません。\",\"total\":5}");
  // Offset 2 in URL order is page 3. Its kinds come out as character, scenario, although its event
  // source was given before its character source.
  auto third = archiveLibrary(arc.get(), {.offset = 2, .limit = 1});
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->items[0].Kinds, (std::vector<std::string>{"character", "scenario"}));
  EXPECT_EQ(third->items[0].AuditLabel, "可視分岐を取得済み");
}

// A limit outside 1 to 150 falls back to 60 and is not cut to the nearest bound: 150 gives 150
// rows, 151 gives 60. A negative offset starts at the first row, and offset 150 of 160 leaves 10.
TEST(ArchiveLibraryPagingTest, OffsetAndLimitAreClamped) {
  std::vector<librarytest::Page> pages;
  // All numbers have three digits, so URL order as text equals numeric order.
  for (int i = 100; i < 260; ++i) pages.push_back({i, "t", false});
  auto arc = archiveOf(pages, {});
  struct Case {
    int64_t offset, limit;
    size_t rows;
    std::string first;
  } cases[] = {
      {0, 0, 60, "100"},    {0, 151, 60, "100"}, {0, -1, 60, "100"}, {0, 150, 150, "100"},
      {-7, 1, 1, "100"},    {150, 60, 10, "250"}, {160, 5, 0, ""},   {1000, 5, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.limit));
    auto r = archiveLibrary(arc.get(), {.offset = c.offset, .limit = c.limit});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->total, 160);
    ASSERT_EQ(r->items.size(), c.rows);
    // An empty page has no first row, and its empty expected number could not be parsed by
    // std::stoi.
    if (c.rows) {
      EXPECT_EQ(r->items[0].URL, transcriptURL(std::stoi(c.first)));
    }
  }
}

class LibrarySearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 131 characters, longer than a preview line may be.
    std::string longLine = "長" + std::string(130, 'x');
    arc = archiveOf({{1, "一", true}, {2, "二", true}, {3, "三", true}, {4, "四", false}},
                    {rec(1, "表示中", {"ミナモ=海へＡＢＣ", "ミナモ=山へ", "ソラ=海へ行く"}),
                     rec(2, "表示中", {"海の話", longLine}, false),
                     rec(4, "表示中", {"ミナモ=海"})});
    // Page 1 gets lines in both logs besides its document record, while page 3 has only a log
    // record, which does not contain 海.
    arc->DeltaRecords.push_back(rec(1, "結果1", {"海だ", "ナレーション文"}));
    arc->DeltaRecords.push_back(rec(3, "表示中", {"空"}));
    arc->BranchRecords.push_back(rec(1, "結果2", {"みなも=うみ海"}));
  }
  // Expects a single matching page and returns it; on no match it returns a default row, so the
  // caller's checks fail instead of reading past the end.
  LibraryResult only(const LibraryQuery& q) {
    auto r = archiveLibrary(arc.get(), q);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r->items.size(), 1u);
    return r->items.empty() ? LibraryResult() : r->items[0];
  }
  std::shared_ptr<Archive> arc;
};

TEST_F(LibrarySearchTest, TextSearchCountsEveryLogAndPreviewsTheFirstTwo) {
  auto r = archiveLibrary(arc.get(), {.text = "海"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(pagesOf(*r), "1 2");  // page 4 is not collected
  EXPECT_EQ(r->items[0].MatchedLines, 4);  // two in the document, one in each log
  EXPECT_EQ(r->items[0].Preview, "海へＡＢＣ ／ 海へ行く");
  EXPECT_EQ(only({.text = "ａｂｃ"}).Preview, "海へＡＢＣ");
  EXPECT_EQ(only({.text = "ナレーション"}).MatchedLines, 1);
}

TEST_F(LibrarySearchTest, PreviewLinesAreCutAt125Characters) {
  LibraryResult r = only({.text = "長x"});
  // The limit counts characters, not bytes: the three-byte 長 and 124 letters make 125.
  EXPECT_EQ(r.Preview, "長" + std::string(124, 'x'));
}

TEST_F(LibrarySearchTest, SpeakerSearchReadsOnlyUtterancesWithASpeaker) {
  LibraryResult minamo = only({.speaker = "ミナモ"});
  EXPECT_EQ(minamo.MatchedLines, 2);
  EXPECT_EQ(minamo.Preview, "ミナモ（未監査）: 海へＡＢＣ ／ ミナモ（未監査）: 山へ");
  // Both filters must hold for the same utterance: ミナモ's second line lacks 海, and the other 海 line
  // belongs to ソラ, which leaves one.
  EXPECT_EQ(only({.text = "海", .speaker = "ミナモ"}).MatchedLines, 1);
  // Page 2's lines have no utterances and page 1's outcome record has no speakers.
  auto none = archiveLibrary(arc.get(), {.text = "ナレーション", .speaker = "ナ"});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->total, 0);
  // Hiragana and katakana are not folded together, so this finds only the branch log's speaker and
  // none of ミナモ's lines.
  EXPECT_EQ(only({.speaker = "みなも"}).Preview, "みなも（未監査）: うみ海");
}

}  // namespace
}  // namespace tov
