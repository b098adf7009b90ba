// Exit while a collection run visits pages in a real browser: the run is
// asked to stop with its history line, keeps what it saved, closes its
// browser, and only then does the server shut down.
#include <gtest/gtest.h>

#include <filesystem>
#include <shared_mutex>

#include "app/testing/real_studio.h"
#include "app/testing/studio_fixture.h"
#include "core/files.h"
#include "core/text.h"
#include "tests/support/browser_env.h"
#include "tests/support/fixture_pages.h"

namespace tov {
namespace {

using testing::Studio;
using testsupport::FixtureSite;

std::string queueDoc(int pages) { return testing::ArchiveDoc::pages(pages, "話").str(); }

// Each history line without its time.
std::vector<std::string> messages(const List<std::string>& history) {
  std::vector<std::string> out;
  for (const auto& line : history.items()) out.push_back(line.substr(line.find(' ') + 1));
  return out;
}

using ExitDuringRunTest = testing::RealStudioTest;

TEST_F(ExitDuringRunTest, RunStopsWithItsHistoryLineAndKeepsWhatItSaved) {
  for (int i = 1; i <= 3; ++i) {
    site().setPage("/jp/transcript/" + std::to_string(i), testsupport::transcriptHTML(testsupport::simplePage()));
  }
  Studio studio(folder, browserPath());
  ASSERT_EQ(studio.importDoc(queueDoc(3))->status, 200);
  // The run waits out the interval before its second page until it is
  // cancelled: that is where the exit finds it. The interval is the longest
  // allowed, so even a slow first visit leaves a wait before the second.
  DoneSignal pacing;
  studio.server.paceWaitForTest = [pacing](const Context& ctx, auto) {
    pacing.notify();
    while (!ctx.done()) (void)ctx.sleepFor(std::chrono::hours(1));
    return ctx.err();
  };
  auto started = studio.postJSON("/api/start", R"({"limit":3,"interval":3600,"kind":"all","autoBranches":false})");
  ASSERT_TRUE(started && started->status == 200) << (started ? started->body : "no answer");
  pacing.wait();

  auto exit = studio.postJSON("/api/exit", "");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->body, "{\"message\":\"作業停止と保存完了を待って終了します\",\"stopping\":true}\n");
  studio.server.shutdownDone.wait();

  std::shared_lock lock(studio.server.mu);
  const tov::Run& run = studio.server.run;
  EXPECT_FALSE(run.Running);
  EXPECT_EQ(run.Status, "停止しました");
  EXPECT_EQ(run.Done, 1);
  std::vector<std::string> history = messages(run.History);
  ASSERT_GE(history.size(), 2u);
  EXPECT_EQ(history[history.size() - 2], "安全終了：収集停止を要求");
  EXPECT_EQ(history.back(), "収集終了：停止しました");
  // The page saved before the exit stays in the collection log.
  auto log = readFile(folder + "/" + studio.server.active + ".ndjson");
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(splitString(trimSpace(*log), "\n").size(), 1u);
  EXPECT_TRUE(contains(*log, FixtureSite::url("/jp/transcript/1")));
}

}  // namespace
}  // namespace tov
