// Route tests with a real browser: a fresh data folder per test, the fixture
// site, Xvfb and the browser wrapper (RealBrowserTest), and studios on that
// folder whose tasks never sleep through a pacing interval.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/files.h"
#include "app/testing/studio_fixture.h"
#include "tests/support/browser_env.h"

namespace tov::testing {

class RealStudioTest : public testsupport::RealBrowserTest {
 protected:
  void SetUp() override {
    testsupport::RealBrowserTest::SetUp();
    folder = makeUniqueFolder(systemTempDir(), "tov-realstudio-").value();
  }
  void TearDown() override {
    std::filesystem::remove_all(folder);
    testsupport::RealBrowserTest::TearDown();
  }
  // A studio on `folder` with the wrapper as its browser; pacing waits return
  // at once (or with the task's stop).
  std::unique_ptr<Studio> openStudio() {
    auto studio = std::make_unique<Studio>(folder, browserPath());
    studio->server.paceWaitForTest = [](const Context& ctx, auto) { return ctx.err(); };
    return studio;
  }
  std::string folder;
};

}  // namespace tov::testing
