/*
 * Exercises the state files on a real file system, with a new temporary folder for each test.
 * Special files, folders and oversized text are put where a setting or result belongs, and the
 * readers must return as if nothing were there. The other tests write a record, run the function
 * and read the record back, checking as much what stays unchanged as what changes.
 */
#include "update/state_files.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>

#include "core/files.h"
#include "core/files_test_util.h"
#include "core/fs_path.h"
#include "core/json_writer.h"
#include "platform/platform.h"
#include "update/release.h"

namespace tov::update {
namespace {

class StateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = testutil::tempDir();
  }
  void TearDown() override { std::filesystem::remove_all(fsPath(folder)); }
  std::string path(std::string_view name) const { return joinPath(folder, name); }
  std::string folder;
};

// A FIFO would block the reader for ever and /dev/zero would never end; a
// folder is no setting either.
TEST_F(StateFiles, TheFeedSettingIsReadOnlyFromARegularFileOfBoundedSize) {
#ifndef _WIN32
  ASSERT_EQ(::mkfifo(path(kFeedFile).c_str(), 0600), 0);
  EXPECT_EQ(configuredFeed(folder), "");
  std::filesystem::remove(path(kFeedFile));
  std::filesystem::create_symlink("/dev/zero", path(kFeedFile));
  EXPECT_EQ(configuredFeed(folder), "");
  // The limit of 10 bytes plays no part here: the message shows that the kind of file is what gets
  // refused.
  EXPECT_EQ(readSmallRegularFile(path(kFeedFile), 10).error().message(), path(kFeedFile) + ": 通常のファイルではありません");
  std::filesystem::remove(path(kFeedFile));
#endif
  ASSERT_TRUE(makeDirs(path(kFeedFile)).ok());
  EXPECT_EQ(configuredFeed(folder), "");
  EXPECT_EQ(readSmallRegularFile(path(kFeedFile), 10).error().message(), path(kFeedFile) + ": 通常のファイルではありません");
  std::filesystem::remove(fsPath(path(kFeedFile)));
  ASSERT_TRUE(saveFeed(folder, "https://dl.example.org/feed.json").ok());
  EXPECT_EQ(configuredFeed(folder), "https://dl.example.org/feed.json");
  // The JSON is complete and the spaces after it are harmless, so only the size can make this
  // setting unreadable.
  ASSERT_TRUE(atomicFile(path(kFeedFile), "{\"url\":\"https://dl.example.org/a\"}" + std::string(9000, ' ')).ok());
  EXPECT_EQ(configuredFeed(folder), "");
  // The updater's result is read the same way for the status.
#ifndef _WIN32
  ASSERT_EQ(::mkfifo(path(kResultFile).c_str(), 0600), 0);
#else
  // Without mkfifo, a folder stands in as the thing that is no regular file.
  ASSERT_TRUE(makeDirs(path(kResultFile)).ok());
#endif
  JsonWriter w;
  writeUpdaterState(w, folder);
  // The rest of the state is still written; just the result is missing.
  EXPECT_EQ(w.str().find("lastResult"), std::string::npos) << w.str();
}

// Both the state and the version have to match: 9.9.9 is a start meant for another program, and
// "updated" is already finished and must not go back to "started".
TEST_F(StateFiles, ANewProgramConfirmsOnlyTheStartTheUpdaterWaitsFor) {
  const std::string result = path(kResultFile);
  struct Case {
    std::string state, version, after;
  } cases[] = {
      {"starting", std::string(programVersion()), "started"},
      {"starting", "9.9.9", "starting"},
      {"updated", std::string(programVersion()), "updated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state + " " + c.version);
    // The process id 7 serves as a marker: it must survive where the file is left alone and give
    // way to our own id where the start is confirmed.
    ASSERT_TRUE(writeUpdateResult(result, {c.state, c.version, "m", "t", 7, "/p/TolvaneArchiveStudio.previous"}).ok());
    confirmStartedUpdate(folder);
    auto r = readUpdateResult(result);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->state, c.after);
    EXPECT_EQ(r->previous, "/p/TolvaneArchiveStudio.previous");
    EXPECT_EQ(r->pid, c.after == "started" ? platform::currentProcessId() : 7);
  }
}

TEST_F(StateFiles, RemembersOnlyTheHighestAcceptedRelease) {
  EXPECT_EQ(highestAccepted(folder).version, "");
  ASSERT_TRUE(rememberAccepted(folder, {"0.6.0", "aa"}).ok());
  ASSERT_TRUE(rememberAccepted(folder, {"0.5.0", "bb"}).ok());
  // The same version with another digest: "aa" has to remain.
  ASSERT_TRUE(rememberAccepted(folder, {"0.6.0", "cc"}).ok());
  EXPECT_EQ(highestAccepted(folder).version, "0.6.0");
  EXPECT_EQ(highestAccepted(folder).packageSHA256, "aa");
  // Higher by number, as 10 is above 6, though lower as text.
  ASSERT_TRUE(rememberAccepted(folder, {"0.10.0", "dd"}).ok());
  EXPECT_EQ(highestAccepted(folder).version, "0.10.0");
}

TEST_F(StateFiles, StalePayloadsOfAKilledDownloadGo) {
  // Each name tests one condition: prefix and old, prefix but new, old but without the prefix.
  // Just the first may go.
  for (const char* name : {".tov-payload-old.tmp", ".tov-payload-new.tmp", "keep-old.tmp"}) {
    ASSERT_TRUE(atomicFile(path(name), "x").ok());
  }
  // 400 days is far beyond the 600 seconds used below, so coarse file times cannot change the
  // outcome.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  std::filesystem::last_write_time(fsPath(path(".tov-payload-old.tmp")), old);
  std::filesystem::last_write_time(fsPath(path("keep-old.tmp")), old);
  EXPECT_EQ(removeStalePayloads(folder, std::chrono::seconds(600)), 1);
  EXPECT_FALSE(fileExists(path(".tov-payload-old.tmp")));
  EXPECT_TRUE(fileExists(path(".tov-payload-new.tmp")));
  EXPECT_TRUE(fileExists(path("keep-old.tmp")));
}

}  // namespace
}  // namespace tov::update
