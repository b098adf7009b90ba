// The review routes and the difference profiles through the real server:
// refusals, the answers without an archive, and answers from an imported
// document with audits.
#include <gtest/gtest.h>

#include <shared_mutex>

#include "app/testing/studio_fixture.h"
#include "archive/archive.h"
#include "archive/load_archive.h"
#include "core/json_writer.h"

namespace tov {
namespace {

using testing::errorBody;

using testing::Studio;
using testing::transcriptURL;

// Each line is stored twice, as a Japanese line and as a dialogue utterance without a speaker.
// That is why the comparison rows below have the type "dialogue".
Record rec(int page, const std::string& branch, const std::vector<std::string>& lines) {
  Record r;
  r.url = transcriptURL(page);
  r.event = "話" + std::to_string(page);
  r.branch = branch;
  for (const std::string& l : lines) {
    r.jpLines.push_back(l);
    r.utterances.push_back({"dialogue", std::nullopt, l, "c"});
  }
  return r;
}

// Page 1 collected with an initial record A B, a text recheck that saw A C,
// and a branch audit of outcome 1 asking for review; page 2 collected only.
std::string document() {
  TextRecheckAudit t;
  t.url = transcriptURL(1);
  t.at = "2024-01-02T00:00:00Z";
  t.status = "本文差分・要確認";
  t.originalLines = 2;
  // Differs on purpose or not from the observed record, which has the two lines A and C: the
  // comparison below expects newLines to be 2, so that number is taken from the record and not
  // from this field.
  t.observedLines = 1;
  t.observed = rec(1, "表示中", {"A", "C"});
  // Page 1 gives both kinds of difference work. The text recheck turns A B into A C, while the
  // branch audit saw the same 一 that is saved, although its status asks for review. Page 2 has no
  // record, which leads to the "baseline-missing" answer.
  return testing::ArchiveDoc()
      .queue(1, "題1")
      .queue(2, "題2")
      .completed(1)
      .completed(2)
      .record(rec(1, "表示中", {"A", "B"}))
      .record(rec(1, "結果1", {"一"}))
      .branchAudit(BranchAuditDelta{transcriptURL(1), "2024-01-01T00:00:00Z", "抽出差分・要確認", List<int>{1},
                                    List<int>{1}, "n", List<Record>{rec(1, "結果1", {"一"})}})
      .textRecheck(t)
      .str();
}


const std::string kPlanNote =
    "ローカル保存済み記録だけを判定。順位は候補リストの順序に反映され、データやネットワークには変更なし。"
    "再確認済みのURLを無制限に巡回しません。";

class ReviewRoutesTest : public testing::StudioTest {};

// The same server is asked before and after the import, so the first table fixes what the routes
// say without an archive: empty lists with status 200 for valid requests, and 400 for bad values.
TEST_F(ReviewRoutesTest, RefusalsAndAnswersBeforeAndAfterImport) {
  Studio studio(folder);
  const std::string badURL = "収集済みの有効な本文URLを指定してください";
  struct Case {
    std::string path;
    int status;
    std::string body;  // whole body, or a prefix when `prefix`
    bool prefix = false;
  } before[] = {
      {"/api/review/plan",
       200,
       "{\"mode\":\"branch\",\"pending\":0,\"items\":[],\"coverage\":{\"content-diff\":0,\"control-issue\":0,"
       "\"no-visible-controls\":0,\"single-control\":0,\"unexamined\":0,\"verified\":0},\"note\":\"" +
           kPlanNote + "\"}\n"},
      {"/api/review/plan?mode=Branch", 400, errorBody("対象モードが不正です")},
      {"/api/review/compare-candidates", 200, "{\"items\":[],\"count\":0}\n"},
      {"/api/review/compare?url=" + transcriptURL(1), 400, errorBody(badURL)},
      {"/api/review/differences", 200, "{\"items\":[],\"total\":0,\"categories\":{}}\n"},
      {"/api/review/differences?category=Same", 400, errorBody("不正な差分分類です")},
  };
  // Each check makes its own client and compares status, content type and body. A failed ASSERT
  // leaves this lambda only, so the remaining rows still run.
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.path);
    auto res = studio.client().Get(c.path.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    // Used where the answer goes on with text the row does not fix, such as a long note.
    if (c.prefix) {
      EXPECT_EQ(res->body.substr(0, c.body.size()), c.body);
    } else {
      EXPECT_EQ(res->body, c.body);
    }
  };
  for (const Case& c : before) check(c);

  ASSERT_EQ(studio.importDoc(document())->status, 200);
  // Comparing A B with A C gives A as same, B as removed and C as added, so differentRows is 2 for
  // one changed line. The refused branch is 結果13, percent-encoded. In the differences answer the
  // category filter limits items and total to 1, while categories still counts both profiles, one
  // same and one speech.
  Case after[] = {
      // The first value of a parameter counts.
      {"/api/review/plan?mode=text&mode=bad&limit=1", 200,
       "{\"mode\":\"text\",\"pending\":2,\"items\":[{\"url\":\"" + transcriptURL(1), true},
      {"/api/review/compare?url=" + transcriptURL(1) + "&branch=%E7%B5%90%E6%9E%9C13", 400,
       errorBody("不正な分岐番号")},
      {"/api/review/compare?url=" + transcriptURL(3), 400, errorBody(badURL)},
      {"/api/review/compare?url=" + transcriptURL(1) + "/", 200,
       "{\"url\":\"" + transcriptURL(1) +
           "\",\"branch\":\"initial\",\"status\":\"ready\",\"at\":\"2024-01-02T00:00:00Z\",\"oldLines\":2,"
           "\"newLines\":2,\"oldChoices\":0,\"newChoices\":0,\"differentRows\":2,\"choiceChangeRows\":0,"
           "\"truncated\":false,\"rows\":[{\"kind\":\"same\",\"previous\":\"A\",\"current\":\"A\",\"oldType\":"
           "\"dialogue\",\"newType\":\"dialogue\"},{\"kind\":\"removed\",\"previous\":\"B\",\"oldType\":\"dialogue\"},"
           "{\"kind\":\"added\",\"current\":\"C\",\"newType\":\"dialogue\"}],\"note\":\"",
       true},
      {"/api/review/compare?url=" + transcriptURL(2), 200,
       "{\"url\":\"" + transcriptURL(2) + "\",\"branch\":\"initial\",\"status\":\"baseline-missing\",\"rows\":[],",
       true},
      {"/api/review/compare-candidates", 200,
       "{\"items\":[{\"url\":\"" + transcriptURL(1) +
           "\",\"title\":\"題1\",\"branch\":\"initial\",\"status\":\"本文差分・要確認\",\"at\":\"2024-01-02T00:00:00Z\"},"
           "{\"url\":\"" +
           transcriptURL(1) +
           "\",\"title\":\"題1\",\"branch\":\"結果1\",\"status\":\"抽出差分・要確認\",\"at\":\"2024-01-01T00:00:00Z\"}],"
           "\"count\":2}\n"},
      {"/api/review/differences?category=speech&limit=x", 200,
       "{\"items\":[{\"url\":\"" + transcriptURL(1) +
           "\",\"title\":\"話1\",\"branch\":\"initial\",\"at\":\"2024-01-02T00:00:00Z\",\"status\":\"本文差分・要確認\","
           "\"category\":\"speech\",\"label\":\"会話・地の文等の差分\",\"choice\":0,\"dialogue\":2,\"narration\":0,"
           "\"system\":0,\"unknown\":0,\"oldLines\":2,\"newLines\":2,\"displayWarning\":\"旧: unknown / 新: unknown\"}],"
           "\"total\":1,\"categories\":{\"same\":1,\"speech\":1},\"note\":\"旧記録と同じURL・同じ分岐の観測本文を比較。"
           "差分は表示状態の違いであり、欠落・正誤・ゲーム原本との一致を断定しません。監査履歴は変更しません。\"}\n"},
  };
  for (const Case& c : after) check(c);
}

// The review indexes of a new archive are built before the first review
// call, but never while a task is running or for an archive already replaced.
TEST_F(ReviewRoutesTest, TheWarmerBuildsTheReviewIndexesOfAnImportOnlyWhenNoTaskRuns) {
  Studio studio(folder);
  ASSERT_EQ(studio.importDoc(document())->status, 200);
  // The import hands its archive to the warmer, which works in the background; without this wait
  // the count below could be read too early.
  studio.server.warmer.waitIdle();
  // Reads the number of derived caches under the lock, as the warmer may be adding to them on its
  // own thread.
  auto cachesOf = [&](const std::shared_ptr<Archive>& arc) {
    std::shared_lock lock(studio.server.mu);
    return arc->derived.size();
  };
  // Holding a shared_ptr keeps the imported archive alive after the server is given another one,
  // so its caches can still be counted.
  std::shared_ptr<Archive> imported;
  {
    std::shared_lock lock(studio.server.mu);
    imported = studio.server.arc;
  }
  // A lower bound, so that further derived caches can be added without breaking this test.
  EXPECT_GE(cachesOf(imported), 2u);

  const size_t importedCaches = cachesOf(imported);

  // The same document is loaded again, so the two archives differ in identity and not in content.
  // This one does not come through the import route and starts without caches.
  auto loaded = loadArchive(std::make_shared<const Bytes>(std::string_view(document())));
  ASSERT_TRUE(loaded.ok());
  std::shared_ptr<Archive> fresh = *loaded;
  {
    // The archive and the running flag change under one lock, so nobody can see the new archive
    // while no task seems to be running.
    std::unique_lock lock(studio.server.mu);
    studio.server.arc = fresh;
    studio.server.sourceRun.Running = true;
  }
  // Called after the lock is released. The wait that follows matters even though nothing should be
  // built, because a count taken at once would pass before the warmer had its turn.
  studio.server.warmArchive(fresh);
  studio.server.warmer.waitIdle();
  studio.server.warmArchive(imported);  // no longer the server's
  studio.server.warmer.waitIdle();
  // Zero caches means the request was dropped and not carried out late; the warmer is idle by now.
  EXPECT_EQ(cachesOf(fresh), 0u) << "nothing built while a task runs";
  EXPECT_EQ(cachesOf(imported), importedCaches) << "nothing built for a replaced archive";
  {
    std::unique_lock lock(studio.server.mu);
    studio.server.sourceRun.Running = false;
  }
  // The same call on the same archive now builds the indexes, which shows that the running flag
  // was what held it back. It also shows that a skipped archive must be handed over again after
  // the task.
  studio.server.warmArchive(fresh);
  studio.server.warmer.waitIdle();
  EXPECT_GE(cachesOf(fresh), 2u);
}

}  // namespace
}  // namespace tov
