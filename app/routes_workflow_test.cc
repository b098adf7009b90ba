// The workflow routes through the real server, with a scripted browser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <shared_mutex>

#include "app/testing/studio_fixture.h"
#include "runs/testing/fake_page.h"
#include "runs/workflow.h"

namespace tov {
namespace {

using testing::errorBody;

using ::testing::HasSubstr;
using testing::Studio;
using testing::transcriptText;
using testing::transcriptURL;

// Drives the workflow routes over HTTP against a studio whose browser and pacing are replaced by
// test hooks. One test sends requests that must be refused and checks that the state stays
// untouched; the other imports a small archive, stops a run from inside its stage hook, then
// resumes it to the end. The numbered text built here goes into both the stored records and the
// scripted pages, so the two agree.
std::string line(int n) { return "台詞その" + std::to_string(n) + "です、よろしく"; }

// Pages 1-2 saved, 3 still to collect.
std::string doc() {
  testing::ArchiveDoc d = testing::ArchiveDoc::pages(3, "話");
  // Completing two of the three pages leaves exactly one to collect, which is why the run below
  // reports Collected as 1.
  d.completed(transcriptURL(1)).completed(transcriptURL(2)).set("records", testing::arr());
  for (int n = 1; n <= 2; ++n) d.record(testing::extensionRecord(transcriptURL(n), "表示中", {line(n)}, "トレーナー"));
  return d.str();
}

// The values lie within the accepted ranges, with collectInterval at its minimum of 10. The key
// "unknown" shows that an unrecognised option does not prevent a start.
const std::string kOptions =
    "{\"collectLimit\":5,\"collectInterval\":10,\"kind\":\"\",\"autoBranches\":false,\"recheckMode\":\"text\","
    "\"recheckLimit\":3,\"recheckInterval\":20,\"unknown\":[1]}";


class WorkflowRoutesTest : public testing::StudioTest {
 protected:
  // A studio whose browser is scripted and whose pacing never sleeps.
  std::unique_ptr<Studio> scriptedStudio() {
    auto studio = std::make_unique<Studio>(folder, "/usr/bin/chromium-fake");
    auto browser = std::make_shared<testing::FakeBrowser>();
    for (int n = 1; n <= 3; ++n) browser->pages[transcriptURL(n)] = {transcriptText({line(n)}), {}, {}, {}, {}};
    studio->server.browserForTest = testing::FakePage::launcher(browser);
    // Returning the context's error instead of waiting keeps cancellation working: a stopped run
    // still gets an error here, though no time passes.
    studio->server.paceWaitForTest = [](const Context& ctx, std::chrono::steady_clock::duration) { return ctx.err(); };
    return studio;
  }
  // Call only after a start or resume has succeeded, since workflowDone is empty until then. The
  // wait comes before the lock because the run needs mu to record its final state.
  static WorkflowState ended(Studio& studio) {
    studio.server.workflowDone->wait();
    std::shared_lock lock(studio.server.mu);
    return studio.server.workflow;
  }
};

TEST_F(WorkflowRoutesTest, RefusalsAnswerExactStatuses) {
  Studio studio(folder, "/usr/bin/chromium-fake");
  struct Case {
    std::string path, body;
    int status;
    std::string answer;
  };
  // All cases share one studio with no archive, so their order does not matter as long as none
  // starts a run. With kOptions the ranges pass and the missing archive is what refuses the start.
  const Case cases[] = {
      {"/api/workflow/start", "", 400, errorBody("EOF")},
      {"/api/workflow/start", "{}", 409, errorBody("収集は1～500件、間隔10～3600秒から指定してください")},
      {"/api/workflow/start", kOptions, 409, errorBody("先に原典を取り込んでください")},
      // Integers beyond 32 bits are out of range, not unreadable.
      {"/api/workflow/start", "{\"collectLimit\":99999999999}", 409,
       errorBody("収集は1～500件、間隔10～3600秒から指定してください")},
      {"/api/workflow/resume", "{\"recheckLimit\":51}", 409, errorBody("再開時の最大件数は1～50件です")},
      {"/api/workflow/resume", "{\"recheckLimit\":99999999999}", 409, errorBody("再開時の最大件数は1～50件です")},
      {"/api/workflow/resume", "{\"recheckLimit\":-99999999999}", 409, errorBody("再開時の最大件数は1～50件です")},
      {"/api/workflow/resume", "{}", 409,
       errorBody("このアーカイブには再開できる検証済みバックアップ工程がありません")},
      {"/api/workflow/stop", "not read", 200, "{\"stopping\":true}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto res = studio.postJSON(c.path, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.answer);
  }
  auto res = studio.postJSON("/api/workflow/resume", "{\"recheckLimit\":\"3\"}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_THAT(res->body, HasSubstr("JSONの型が違います"));

  res = studio.client().Get("/api/workflow");
  ASSERT_TRUE(res);
  // Compared whole, so a change in field order or in a default shows up here. An empty history is
  // written as null, not as an empty list.
  EXPECT_EQ(res->body,
            "{\"running\":false,\"stage\":\"\",\"status\":\"\",\"snapshot\":\"\",\"startedAt\":\"\",\"config\":{"
            "\"collectLimit\":0,\"collectInterval\":0,\"kind\":\"\",\"autoBranches\":false,\"recheckMode\":\"\","
            "\"recheckLimit\":0,\"recheckInterval\":0},\"collected\":0,\"collectGoal\":0,\"reviewed\":0,"
            "\"reviewGoal\":0,\"differences\":0,\"backupVerified\":false,\"resumeAvailable\":false,"
            "\"finalBackupVerified\":false,\"history\":null}\n");
  // Neither the refused starts and resumes nor the stop without a run may leave a completion
  // signal behind.
  EXPECT_FALSE(studio.server.workflowDone.has_value());
}

TEST_F(WorkflowRoutesTest, StartStopAndResumeThroughTheRoutes) {
  auto studio = scriptedStudio();
  ASSERT_EQ(studio->importDoc(doc())->status, 200);
  // Stopped once the first backup is verified: resumable from the recheck.
  studio->server.workflowStageForTest = [&](const std::string& stage) {
    if (stage == "保全確認済み") {
      EXPECT_EQ(studio->postJSON("/api/workflow/stop", "")->status, 200);
    }
  };
  auto res = studio->postJSON("/api/workflow/start", kOptions);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"started\":true}\n");
  WorkflowState w = ended(*studio);
  EXPECT_EQ(w.Stage, "停止");
  EXPECT_EQ(w.Collected, 1);
  EXPECT_EQ(w.Config.RecheckLimit, 3);

  EXPECT_THAT(studio->client().Get("/api/workflow")->body, HasSubstr("\"resumeAvailable\":true"));
  EXPECT_THAT(studio->client().Get("/api/stats")->body, HasSubstr("\"resumeAvailable\":true"));

  // Removed so that the hook cannot stop the resumed run too. This is done between runs, after
  // ended() has waited for the first one.
  studio->server.workflowStageForTest = nullptr;
  // A limit of 0 is accepted here, unlike 51 in the refusals above, and the resumed run still
  // reviews all three pages.
  res = studio->postJSON("/api/workflow/resume", "{\"recheckLimit\":0}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"started\":true,\"resumed\":true}\n");
  w = ended(*studio);
  EXPECT_EQ(w.Stage, "完了") << w.Status;
  EXPECT_EQ(w.Reviewed, 3);
  auto body = studio->client().Get("/api/workflow")->body;
  EXPECT_THAT(body, HasSubstr("\"stage\":\"完了\""));
  EXPECT_THAT(body, HasSubstr("\"resumeAvailable\":false"));
  // A finished run leaves nothing to resume, so the same request that is valid after a stop is now
  // refused.
  EXPECT_EQ(studio->postJSON("/api/workflow/resume", "{}")->status, 409);
}

}  // namespace
}  // namespace tov
