// A data folder with an imported document and a ServerState over it, for
// task tests: no HTTP, no browser (a FakeBrowser), no waiting (pacing waits
// are recorded, not slept).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "core/files.h"
#include "archive/store.h"
#include "archive/testing/archive_doc.h"
#include "runs/server_state.h"
#include "runs/testing/fake_page.h"

namespace tov::testing {

class TaskFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = makeUniqueFolder(systemTempDir(), "tov-task-").value();
    browser = std::make_shared<FakeBrowser>();
    waits.clear();
    onPaceWait = nullptr;
    s = std::make_unique<ServerState>(folder, "/usr/bin/chromium-fake");
    s->browserForTest = FakePage::launcher(browser);
    s->paceWaitForTest = [this](const Context& ctx, std::chrono::steady_clock::duration wait) {
      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait));
      if (onPaceWait) return onPaceWait(ctx);
      return ctx.err();
    };
  }
  void TearDown() override {
    s.reset();  // cancels and waits for every task
    std::filesystem::remove_all(folder);
  }

  // Imports `doc` and makes it the loaded archive.
  void importDoc(const std::string& doc) {
    auto r = importBytes(folder, "doc.json", std::make_shared<const Bytes>(std::string_view(doc)));
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::unique_lock lock(s->mu);
    s->arc = r->arc;
    s->active = r->active;
  }
  void importDoc(const ArchiveDoc& d) { importDoc(d.str()); }
  // Reloads the data folder as start-up does.
  LoadedArchive reload() {
    auto r = loadActive(folder);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : LoadedArchive{};
  }
  std::vector<std::string> logLines(std::string_view suffix) {
    std::vector<std::string> out;
    auto text = readFile(folder + "/" + s->active + std::string(suffix));
    if (!text.ok()) return out;
    for (auto line : splitString(*text, "\n")) {
      if (!line.empty()) out.emplace_back(line);
    }
    return out;
  }

  std::string folder;
  std::shared_ptr<FakeBrowser> browser;
  std::unique_ptr<ServerState> s;
  std::vector<std::chrono::seconds> waits;
  std::function<Error(const Context&)> onPaceWait;
};

}  // namespace tov::testing
