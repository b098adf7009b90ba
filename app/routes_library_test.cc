// The library and quality routes through the real server: refusals before an
// archive exists, the empty answers, and answers over an imported document.
#include <gtest/gtest.h>

#include "app/testing/studio_fixture.h"

namespace tov {
namespace {

using testing::Studio;
using testing::transcriptURL;

class LibraryRoutesTest : public testing::StudioTest {};

TEST_F(LibraryRoutesTest, BadParametersFailAndEmptyAnswersComeWithoutArchive) {
  Studio studio(folder);
  auto client = studio.client();
  // The first row has both an odd sort and an odd kind and expects the complaint about kind. The
  // third shows that a trailing space in kind and an unparsable limit are tolerated, and the last
  // that a transcript URL may end in a slash, while a character URL is refused.
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/api/library/index?sort=x&kind=y", 400, R"({"error":"不正な出典分類です"})"},
      {"/api/library/index?audit=initial", 400, R"({"error":"不正な監査分類です"})"},
      {"/api/library/index?kind=support%20&limit=abc", 200,
       R"({"items":[],"matchedSaved":0,"note":"原典JSONを取り込むと索引を表示できます。","total":0})"},
      {"/api/library/quality?grade=pass", 400, R"({"error":"不正な品質分類です"})"},
      {"/api/library/evidence-lines?url=" + testing::characterURL(1), 400,
       R"({"error":"原典URLが不正です"})"},
      {"/api/library/evidence-lines?url=" + transcriptURL(1) + "/", 200, R"({"items":[],"total":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = client.Get(c.path.c_str());
    // Stops this test when no response came, because the checks below dereference r.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // The expected bodies are written without the newline that ends each answer, so it is added
    // here.
    EXPECT_EQ(r->body, c.body + "\n");
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST_F(LibraryRoutesTest, ReportsReadTheImportedArchive) {
  Studio studio(folder);
  using testing::arr;
  using testing::obj;
  // Two pages are queued but only page 1 is completed and has a record, so the totals of 1 below
  // also show that page 2 is left out of these answers.
  std::string doc =
      testing::ArchiveDoc()
          .queue(1, "海の話")
          .queue(2, "山")
          .completed(1)
          .record(obj({{"url", transcriptURL(1)},
                       {"event", "海の話"},
                       {"branch", "表示中"},
                       {"jpLines", arr({"海へ行こう"})},
                       {"utterances", arr({testing::written(Utterance{"dialogue", "ミナモ", "海へ行こう", "c"})})}}))
          .str();
  ASSERT_EQ(studio.importDoc(doc)->status, 200);
  auto client = studio.client();
  // The encoded speaker is ミナモ, the speaker of the single utterance. A limit of 0 and an offset of
  // -3 still give the page, so neither value empties the list.
  auto index = client.Get("/api/library/index?speaker=%E3%83%9F%E3%83%8A%E3%83%A2&limit=0&offset=-3");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  // The whole body is compared, so the order of the fields and the wording of the note are fixed
  // by this test as well as the values.
  EXPECT_EQ(index->body,
            "{\"items\":[{\"url\":\"" + transcriptURL(1) +
                "\",\"title\":\"海の話\",\"saved\":true,\"kinds\":[\"unclassified\"],\"auditStatus\":\"unexamined\","
                "\"auditLabel\":\"可視分岐は未確認\",\"matchedLines\":1,\"preview\":\"ミナモ（未監査）: 海へ行こう\"}],"
                "\"matchedSaved\":1,\"note\":\"人物名は人物ページへの掲載関係です。話者候補検索は保存済みJP近傍の未監査候補のみ。"
                "いずれも本人発言・ゲーム原本との一致を証明しません。\",\"total\":1}\n");
  auto quality = client.Get("/api/library/quality?grade=attention");
  ASSERT_TRUE(quality);
  EXPECT_EQ(quality->status, 200);
  // One page was checked and it counts under attention; the zero counts of the other grades must
  // be present too.
  EXPECT_NE(quality->body.find("\"total\":1,\"checked\":1,\"counts\":{\"attention\":1,\"local-pass\":0,"
                               "\"missing-initial\":0},\"items\":[{\"url\":\"" + transcriptURL(1) + "\""),
            std::string::npos)
      << quality->body;
  EXPECT_NE(quality->body.find("\"flags\":[\"掲載元の対応が未確認\"]"), std::string::npos);
  // The branch is 表示中, percent-encoded, and the URL carries a trailing slash that the stored
  // record lacks; the line must be found all the same.
  auto lines = client.Get(
      ("/api/library/evidence-lines?url=" + transcriptURL(1) + "/&branch=%E8%A1%A8%E7%A4%BA%E4%B8%AD").c_str());
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->status, 200);
  EXPECT_NE(lines->body.find("\"speaker\":\"ミナモ\""), std::string::npos) << lines->body;
  EXPECT_NE(lines->body.find("\"recordOrigin\":\"取り込み済み原典\"}],\"note\":"), std::string::npos);
  EXPECT_NE(lines->body.find(",\"total\":1}"), std::string::npos);
}

}  // namespace
}  // namespace tov
