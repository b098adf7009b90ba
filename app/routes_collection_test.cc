// The collection run and branch audit routes: refusals through the real
// server, and one end-to-end run in a real browser against the fixture site.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <shared_mutex>

#include "app/testing/real_studio.h"
#include "app/testing/studio_fixture.h"
#include "core/files.h"
#include "core/text.h"
#include "tests/support/browser_env.h"
#include "tests/support/fixture_pages.h"

namespace tov {
namespace {

using testing::errorBody;

using ::testing::HasSubstr;
using testing::Studio;
using testing::transcriptURL;
using testsupport::FixtureSite;

// Tests the run routes at two depths. The first fixture posts requests to a real server and sets
// its state directly to provoke refusals; the second collects and audits pages of a fixture site
// in a real browser. There runToEnd() starts a run, waits for it to finish and hands back its
// final state. The archive and logs survive in the folder when a studio closes, so the steps of
// the browser test build on one another and must keep their order.
std::string queueDoc(int pages) { return testing::ArchiveDoc::pages(pages, "話").str(); }


class RunRoutesTest : public testing::StudioTest {};

TEST_F(RunRoutesTest, RefusedStartsAnswerExactStatusesAndChangeNothing) {
  Studio studio(folder, "/usr/bin/chromium");
  const std::string range = "1～300件、間隔10～3600秒の範囲で設定してください";
  // The rows run in order against one studio, so what a row sets lasts: the recheck flag also
  // blocks the audit row after it, until "recheck ended" clears it. A row with an empty path only
  // prepares and sends no request.
  struct Case {
    const char* name;
    std::function<void(Server&)> prepare;
    std::string path, body;
    // 400 marks a body that the route itself rejects, 409 a refusal by the start function. That is
    // why an unknown kind and a foreign URL expect 409.
    int status;
    std::string want;  // a whole error message, or a prefix ending in ": "
  } cases[] = {
      {"no archive", nullptr, "/api/start", R"({"limit":1,"interval":10,"kind":"all"})", 409,
       "原典JSONを取り込んでください"},
      {"import", [&](Server&) { ASSERT_EQ(studio.importDoc(queueDoc(2))->status, 200); }, "", "", 0, ""},
      {"over 4096 bytes", nullptr, "/api/start", "{\"kind\":\"" + std::string(4100, 'a') + "\"}", 400,
       "http: request body too large"},
      {"limit as text", nullptr, "/api/start", R"({"limit":"3","interval":10})", 400, "JSONの型が違います: "},
      {"not JSON", nullptr, "/api/start", "limit=3", 400, "JSON構文エラー: "},
      {"limit 0", nullptr, "/api/start", R"({"limit":0,"interval":10})", 400, range},
      {"limit 301", nullptr, "/api/start", R"({"limit":301,"interval":10})", 400, range},
      {"interval 9", nullptr, "/api/start", R"({"limit":1,"interval":9})", 400, range},
      {"interval 3601", nullptr, "/api/start", R"({"limit":1,"interval":3601})", 400, range},
      {"unknown kind", nullptr, "/api/start", R"({"limit":1,"interval":10,"kind":"event"})", 409,
       "不正な原典収集分類です"},
      {"recheck running", [](Server& s) { s.recheckRun.Running = true; }, "/api/start", R"({"limit":1,"interval":10})",
       409, "他の収集または終了処理が実行中です"},
      {"audit while recheck runs", nullptr, "/api/branch-audit/start", "{\"url\":\"" + transcriptURL(1) + "\"}", 409,
       "他の作業または終了処理が実行中です"},
      {"recheck ended", [](Server& s) { s.recheckRun.Running = false; }, "", "", 0, ""},
      {"closing", [](Server& s) { s.closing = true; }, "/api/start", R"({"limit":1,"interval":10})", 409,
       "他の収集または終了処理が実行中です"},
      {"audit of a foreign URL", [](Server& s) { s.closing = false; }, "/api/branch-audit/start",
       R"({"url":"https://elsewhere.example/jp/transcript/1"})", 409, "本文URLを正しく指定してください"},
      {"audit of an uncollected page", nullptr, "/api/branch-audit/start", "{\"url\":\"" + transcriptURL(1) + "\"}",
       409, "初期本文が収集済みのURLを指定してください"},
      {"audit body not an object", nullptr, "/api/branch-audit/start", "[1]", 400, "JSONの型が違います: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prepare) {
      // Left unlocked for rows without a path, because the import row posts to the server, and its
      // handler could wait forever for a mutex held here. For the other rows the lock ends with
      // this block, before the request is sent.
      std::unique_lock lock(studio.server.mu, std::defer_lock);
      if (c.path.empty()) {
        c.prepare(studio.server);
      } else {
        lock.lock();
        c.prepare(studio.server);
      }
    }
    if (c.path.empty()) continue;
    auto res = studio.postJSON(c.path, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // A wanted text ending in ": " is compared as a prefix, since details of the JSON error follow
    // it. Any other text must make up the whole error body.
    if (endsWith(c.want, ": ")) {
      EXPECT_THAT(res->body, ::testing::StartsWith("{\"error\":\"" + c.want));
    } else {
      EXPECT_EQ(res->body, errorBody(c.want));
    }
  }
  // The run still has its idle status and neither completion handle is set, so no refused request
  // got as far as creating a run or an audit.
  std::shared_lock lock(studio.server.mu);
  EXPECT_EQ(studio.server.run.Status, "待機中");
  EXPECT_TRUE(studio.server.run.History.empty());
  EXPECT_FALSE(studio.server.runDone.has_value());
  EXPECT_FALSE(studio.server.branchDone.has_value());
}

TEST_F(RunRoutesTest, StopWithoutARunAnswersStoppingAndLogsNothing) {
  Studio studio(folder);
  // Both stop handlers ignore the body and answer the same whether or not something is running, so
  // an empty body is enough.
  for (const char* path : {"/api/stop", "/api/branch-audit/stop"}) {
    auto res = studio.postJSON(path, "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{\"stopping\":true}\n");
  }
  EXPECT_TRUE(studio.server.run.History.empty());
  EXPECT_TRUE(studio.server.branchRun.History.empty());
}

// One studio, one fixture site, a real browser: collect with automatic
// branches, restart, collect without them, audit that page alone, and stop
// safely at a bot-check screen.
class RealRunTest : public testing::RealStudioTest {
 protected:
  std::string get(Studio& studio, const std::string& path) {
    auto res = studio.client().Get(path.c_str());
    return res ? res->body : "";
  }
  // The body must be one that the route accepts, since a refused start leaves runDone unset. The
  // result is a copy taken under the lock, so callers can inspect it without locking.
  tov::Run runToEnd(Studio& studio, const std::string& body) {
    auto res = studio.postJSON("/api/start", body);
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    studio.server.runDone->wait();
    std::shared_lock lock(studio.server.mu);
    return studio.server.run;
  }
};

TEST_F(RealRunTest, CollectsAuditsRestartsAndStopsSafely) {
  // The runs below take the pages in queue order: limit 3 collects pages 1 to 3, the next run page
  // 4, and the last one meets the bot-check screen on page 5.
  site().setPage("/jp/transcript/1", testsupport::transcriptHTML(testsupport::threeOutcomePage()));
  site().setPage("/jp/transcript/2", testsupport::transcriptHTML(testsupport::simplePage()));
  site().setPage("/jp/transcript/3", testsupport::transcriptHTML(testsupport::simplePage()));
  site().setPage("/jp/transcript/4", testsupport::transcriptHTML(testsupport::threeOutcomePage()));
  site().setPage("/jp/transcript/5", testsupport::plainHTML("Just a moment...", "<p>Checking your browser</p>"));
  std::string stats;
  {
    // Lives only in this block, so the first studio is closed before another opens on the same
    // data; `stats` is declared outside to outlast it.
    auto studio = openStudio();
    ASSERT_EQ(studio->importDoc(queueDoc(5))->status, 200);
    tov::Run r = runToEnd(*studio, R"({"limit":3,"interval":10,"kind":"all","autoBranches":true})");
    EXPECT_EQ(r.Status, "正常終了") << r.LastError;
    EXPECT_EQ(r.Done, 3);
    // Page 1 supplies the three outcomes, and pages 2 and 3 have no branch controls, which makes
    // three audited pages in all.
    EXPECT_EQ(r.BranchAudited, 3);
    EXPECT_EQ(r.BranchOutcomes, 3);
    EXPECT_EQ(r.BranchNoControls, 2);
    ASSERT_EQ(studio->logLines(".ndjson").size(), 3u);
    auto audits = studio->logLines(".branch.ndjson");
    ASSERT_EQ(audits.size(), 3u);
    EXPECT_THAT(audits[0], HasSubstr("\"status\":\"全分岐を画面切替で機械確認\""));
    // The outcomes are expected in the order 2, 3, 1. A failed find gives npos, the largest value,
    // so the rising order together with one != npos proves that all three were found.
    size_t two = audits[0].find("\"branch\":\"結果2\""), three = audits[0].find("\"branch\":\"結果3\""),
           one = audits[0].find("\"branch\":\"結果1\"");
    EXPECT_TRUE(two < three && three < one && one != std::string::npos) << audits[0];
    stats = get(*studio, "/api/stats");
    EXPECT_THAT(stats, HasSubstr("\"branchAudits\":3"));
  }
  auto studio = openStudio();
  std::string again = get(*studio, "/api/stats");
  // Only the text before "run" is compared, because what follows reports on the run and not on the
  // archive.
  EXPECT_EQ(again.substr(0, again.find("\"run\"")), stats.substr(0, stats.find("\"run\"")))
      << "a restart shows the same archive";

  // Collects page 4 without auditing its branches, which leaves it ready for the single-page audit
  // below; that audit refuses a page not yet collected.
  tov::Run plain = runToEnd(*studio, R"({"limit":1,"interval":10,"kind":"all","autoBranches":false})");
  EXPECT_EQ(plain.Status, "正常終了");
  EXPECT_EQ(plain.BranchAudited, 0);

  auto res = studio->postJSON("/api/branch-audit/start", "{\"url\":\"" + transcriptURL(4) + "\"}");
  ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "");
  studio->server.branchDone->wait();
  {
    std::shared_lock lock(studio->server.mu);
    EXPECT_EQ(studio->server.branchRun.Status, "全分岐を画面切替で機械確認") << studio->server.branchRun.LastError;
  }
  // Three lines from the first run plus one from this audit; the run without branches added none.
  EXPECT_EQ(studio->logLines(".branch.ndjson").size(), 4u);

  // The start itself is accepted with 200, and the stop shows only in the final status. Leaving
  // out autoBranches means true.
  tov::Run stopped = runToEnd(*studio, R"({"limit":1,"interval":10})");
  EXPECT_EQ(stopped.Status, "安全停止：アクセス制限・確認画面を検出しました。保存せず停止します");
  EXPECT_EQ(stopped.Done, 0);
  // Still the three pages of the first run plus page 4.
  EXPECT_EQ(studio->logLines(".ndjson").size(), 4u) << "nothing saved from the bot-check screen";
}

}  // namespace
}  // namespace tov
