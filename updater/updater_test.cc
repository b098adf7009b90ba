/*
 * Exercises the argument check on its own and then whole update runs on real files and processes
 * in a temporary folder. A run test stages a ZIP whose new program is a shell script, calls
 * runUpdate(), and judges it by the returned state, the result file and the bytes left on disk.
 * The script's behaviour and the two time limits decide which ending is reached.
 */
#include "updater/updater.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "core/files.h"
#include "core/hash.h"
#include "platform/platform.h"
#include "update/state_files.h"
#include "update/zip.h"

namespace tov::updater {
namespace {

using namespace std::chrono_literals;

TEST(UpdaterArgs, TakesExactlyTheStudiosCall) {
  const std::vector<std::string> good = {"--parent-pid", "42", "--target", "/opt/t/TolvaneArchiveStudio",
                                         "--staged", "/opt/t/.tov-update-0.5.0.new", "--sha256", std::string(64, 'a'),
                                         "--version", "0.5.0", "--data", "/d", "--status", "/d/update-result.json"};
  auto a = parseUpdaterArgs(good);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->parentPid, 42);
  EXPECT_EQ(a->staged, "/opt/t/.tov-update-0.5.0.new");
  // Works on a copy, so each case spoils one element of the good call. Odd positions hold values
  // and even ones option names: with(9, "0.5") alters only the version, while with(0, "--other")
  // also leaves --parent-pid missing.
  auto with = [&](size_t at, std::string value) {
    auto args = good;
    args[at] = std::move(value);
    return parseUpdaterArgs(args).ok();
  };
  EXPECT_FALSE(with(1, "0"));
  EXPECT_FALSE(with(1, "42x"));
  EXPECT_FALSE(with(3, "/opt/t/Other"));
  EXPECT_FALSE(with(3, "TolvaneArchiveStudio"));
  EXPECT_FALSE(with(5, "/tmp/.tov-update-0.5.0.new"));  // not beside the target
  EXPECT_FALSE(with(9, "0.5"));
  EXPECT_FALSE(with(0, "--other"));
  // Dropping two elements removes --status with its value, so the six remaining pairs are well
  // formed and only the missing option can be the reason for refusal.
  EXPECT_FALSE(parseUpdaterArgs(std::vector<std::string>(good.begin(), good.end() - 2)).ok());
}

// The updater run in this process against a folder of the test; the new
// "program" is a script, the parent a process the test controls.
class UpdaterRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tov-updater-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    args.target = joinPath(root, "TolvaneArchiveStudio");
    args.staged = joinPath(root, ".tov-update-0.5.0.new");
    args.version = "0.5.0";
    args.data = root;
    args.status = joinPath(root, "update-result.json");
    ASSERT_TRUE(platform::replaceFileAtomically(args.target, kOld, true).ok());
    ASSERT_TRUE(platform::replaceFileAtomically(joinPath(root, "TolvaneUpdater"), "old updater", true).ok());
    // Ends by itself at once, so a run gets past the waiting step unless a test puts another pid
    // in args.
    auto parent = platform::startProcess("/bin/true", {});
    ASSERT_TRUE(parent.ok());
    args.parentPid = *parent;
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  // Writes the ZIP and takes the hash from the same bytes, so the two agree until a test changes
  // one of them.
  void stage(const std::string& program) {
    const std::string zip =
        update::writeStoredZip({{"TolvaneArchiveStudio", program, true}, {"TolvaneUpdater", "new updater", true}});
    ASSERT_TRUE(atomicFile(args.staged, zip).ok());
    args.sha256 = sha256Hex(zip);
  }
  // An unreadable result becomes an empty one, so the comparison in the test fails instead of
  // dereferencing an error.
  update::UpdateResult result() { return [&] {
    auto r = update::readUpdateResult(args.status);
    return r.ok() ? *r : update::UpdateResult{};
  }(); }

  // A runnable script, because a rollback starts it again.
  const std::string kOld = "#!/bin/sh\nexit 0\n";
  std::string root;
  UpdaterArgs args;
  UpdaterLimits limits{5s, 5s};
};

TEST_F(UpdaterRun, ChangesNothingWhenTheStudioDoesNotEnd) {
  stage("#!/bin/sh\nexit 0\n");
  auto parent = platform::startProcess("/bin/sleep", {"30"});
  ASSERT_TRUE(parent.ok());
  args.parentPid = *parent;
  EXPECT_EQ(runUpdate(args, {100ms, 5s}), "failed");
  (void)platform::killProcess(*parent);
  EXPECT_EQ(result().message, "更新できませんでした（元のプログラムのまま）: 更新前のアプリ（pid " +
                                  std::to_string(*parent) + "）が終了しないため更新を中止しました");
  EXPECT_EQ(*readFile(args.target), kOld);
  // The run stopped before the staged file was read, so it is still there.
  EXPECT_TRUE(fileExists(args.staged));
}

TEST_F(UpdaterRun, RefusesAStagedFileThatChangedSinceTheStudioCheckedIt) {
  stage("#!/bin/sh\nexit 0\n");
  // Overwrites the file after stage() set args.sha256, which still describes the ZIP.
  ASSERT_TRUE(atomicFile(args.staged, "something else").ok());
  EXPECT_EQ(runUpdate(args, limits), "failed");
  EXPECT_EQ(result().message, "更新できませんでした（元のプログラムのまま）: 更新ファイルのSHA-256が一致しません");
  EXPECT_EQ(*readFile(args.target), kOld);
  EXPECT_FALSE(fileExists(args.target + ".previous"));
}

TEST_F(UpdaterRun, RollsBackANewProgramThatNeverConfirms) {
  // Runs, but never marks the result "started".
  stage("#!/bin/sh\nexec sleep 30\n");
  // The script sleeps far beyond 300ms, so the start limit runs out while it is alive. Its exec
  // keeps the sleep in the started process, leaving no separate child behind when that is stopped.
  EXPECT_EQ(runUpdate(args, {5s, 300ms}), "rolledBack");
  EXPECT_EQ(result().message, "新しいバージョンが制限時間内に起動しませんでした。元のプログラムに戻しました");
  EXPECT_EQ(*readFile(args.target), kOld);
  EXPECT_EQ(*readFile(joinPath(root, "TolvaneUpdater")), "old updater");
  EXPECT_FALSE(fileExists(args.staged));
}

// The script finds the data folder in its second argument. It writes a temporary file and renames
// it, since redirecting sed onto its own input would empty the result first.
TEST_F(UpdaterRun, AConfirmedStartCompletesTheUpdate) {
  // The new program confirms the way the studio does: it rewrites the result.
  stage("#!/bin/sh\nsed 's/\"starting\"/\"started\"/' \"$2/update-result.json\" > \"$2/r.tmp\" && "
        "mv \"$2/r.tmp\" \"$2/update-result.json\"\n");
  EXPECT_EQ(runUpdate(args, limits), "updated");
  EXPECT_EQ(result().previous, args.target + ".previous");
  EXPECT_EQ(*readFile(args.target + ".previous"), kOld);
  EXPECT_EQ(*readFile(joinPath(root, "TolvaneUpdater")), "new updater");
}

}  // namespace
}  // namespace tov::updater
