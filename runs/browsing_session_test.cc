#include "runs/browsing_session.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/files.h"
#include "runs/testing/task_fixture.h"

namespace tov {
namespace {

using testing::transcriptURL;

// The pacing floor holds between real requests: a visit that launches the
// browser counts from the navigation, not from before the launch.
class BrowsingSessionTest : public testing::TaskFixture {
 protected:
  void SetUp() override {
    TaskFixture::SetUp();
    setClockForTest([this] { return clock; });
    for (int i = 1; i <= 2; ++i) browser->pages[transcriptURL(i)].text = testing::transcriptText({"こんにちは"});
    auto launch = testing::FakePage::launcher(browser);
    s->browserForTest = [this, launch](const Context& ctx) {
      clock += launchTakes;  // the browser takes its time to start
      return launch(ctx);
    };
  }
  void TearDown() override {
    setClockForTest(nullptr);
    TaskFixture::TearDown();
  }

  std::optional<Visit<renderedState>> visit(BrowsingSession& session, int page) {
    VisitSteps steps;
    steps.interval = std::chrono::seconds(10);
    steps.pageLimit = std::chrono::seconds(30);
    steps.stoppedLocked = [] {};
    steps.recordFailedLocked = [](const Error&) {};
    steps.visitingLocked = [](const std::string&) {};
    steps.pageFailedLocked = [](const Error& e) { ADD_FAILURE() << e.message(); };
    return session.visitPage(Context::background(), transcriptURL(page), steps);
  }

  TimePoint clock = TimePoint{} + std::chrono::hours(24 * 365 * 50);
  std::chrono::seconds launchTakes{7};
};

TEST_F(BrowsingSessionTest, AVisitThatLaunchesTheBrowserIsRecordedAtTheNavigation) {
  BrowsingSession session(*s);
  const TimePoint start = clock;
  ASSERT_TRUE(visit(session, 1));
  const TimePoint navigated = start + launchTakes;
  {
    std::shared_lock lock(s->mu);
    EXPECT_EQ(s->lastRequest, navigated);
  }
  EXPECT_EQ(*readFile(folder + "/last-visit.txt"), formatTime(navigated));

  // The next visit waits the whole interval from the navigation (not 3 s).
  clock += std::chrono::seconds(1);
  ASSERT_TRUE(visit(session, 2));
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].count(), 9);
  std::shared_lock lock(s->mu);
  EXPECT_EQ(s->lastRequest, navigated + std::chrono::seconds(1));  // an open browser: recorded once
}

}  // namespace
}  // namespace tov
