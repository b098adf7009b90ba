/*
 * Drives the update routes over HTTP against a real studio, with a local site serving a feed and
 * package signed by a test key and a shell script standing in for the updater. The fixture keeps
 * two releases apart: what the site serves and what the operator confirmed, so a test can let them
 * agree or differ. Refusals are checked by status, exact message, cleared flags and an unchanged
 * program folder. A successful apply really shuts the studio down and starts the script, so such a
 * test has to wait for both before its folder is removed.
 */
#include "app/routes_update.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "app/routes.h"
#include "app/testing/studio_fixture.h"
#include "core/version.h"
#include "tests/support/fixture_site.h"
#include "update/fetch.h"
#include "update/state_files.h"
#include "update/test_release.h"

namespace tov {
namespace {

using testing::errorBody;

using testsupport::FixtureResponse;
using testsupport::FixtureSite;
using update::SignedRelease;

const std::string kPage = testing::transcriptURL(1);
// An archive with one completed page. Apply needs it imported, because the backup it takes first
// fails on a studio without an archive.
const std::string kDoc =
    testing::ArchiveDoc()
        .queue("a", kPage)
        .completed(kPage)
        .record(testing::obj({{"url", kPage}, {"jpLines", testing::arr({"x"})}, {"branch", "表示中"}}))
        .str();
// The version member of the update answers: the build's own version.
const std::string kCurrentVersion = "\"currentVersion\":\"" + std::string(kVersion) + "\"";
const std::string kBusy = "作業中の更新は禁止です。作業を停止しバックアップを保全してください";


// A studio whose program file lies in a folder of the test, beside a fake
// updater script that writes its arguments down; the fixture site serves
// the feed and the package under a key pair made for the test.
class UpdateRoutesTest : public tov::testing::StudioTest {
 protected:
  // The key, the transport and the feed are in place before the studio starts. The studio gets its
  // own route list instead of the default one, so that the update routes can take the test
  // options.
  void SetUp() override {
    StudioTest::SetUp();
    program = joinPath(folder, "program/TolvaneArchiveStudio");
    ASSERT_TRUE(atomicFile(program, "old program").ok());
    // The script writes to args.tmp and then renames it, so args.txt appears complete or not at
    // all. waitForHandOver polls for that name and the test reads it right away.
    writeUpdater("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.tmp\"\n"
                 "mv \"$(dirname \"$0\")/args.tmp\" \"$(dirname \"$0\")/args.txt\"\n",
                 0755);
    update::setReleaseKeyForTest(pub.publicKey());
    // Sends the update requests to the local site and supplies its certificate, so the HTTPS path
    // runs without leaving the machine.
    update::setTransportForTest(update::TransportForTest{site.certificatePem(), "127.0.0.1", site.port()});
    release = pub.release(FixtureSite::url("/pkg/TolvaneArchiveStudio"), package, currentTime());
    serve(release);
    site.setPage("/pkg/TolvaneArchiveStudio", package);
    UpdateRouteOptions options;
    // No pause before the shutdown; the default of 850 ms would be added to each successful apply.
    options.handoverDelay = std::chrono::milliseconds(0);
    // Captures the fixture and reads `program` at each call, so a test can change the path while
    // the studio is running.
    options.programPathForTest = [this]() -> Result<std::string> { return program; };
    studio = std::make_unique<tov::testing::Studio>(folder, "", [options](Server& s) {
      Router r;
      registerUIRoutes(s, r);
      registerArchiveRoutes(s, r);
      registerCollectionRoutes(s, r);
      registerBranchAuditRoutes(s, r);
      registerUpdateRoutes(s, r, options);
      return r;
    });
  }
  void TearDown() override {
    // The studio goes first, while the test key and transport it uses are still set. Both are
    // global, so they must be cleared for the tests that follow.
    studio.reset();
    update::setTransportForTest(std::nullopt);
    update::setReleaseKeyForTest(std::nullopt);
    StudioTest::TearDown();
  }
  // The mode decides whether the start works: 0755 gives a runnable script, 0644 makes the start
  // fail.
  void writeUpdater(const std::string& script, mode_t mode) {
    ASSERT_TRUE(atomicFile(updater(), script).ok());
    ::chmod(updater().c_str(), mode);
  }
  std::string updater() const { return joinPath(folder, "program/TolvaneUpdater"); }
  std::string argsFile() const { return joinPath(folder, "program/args.txt"); }
  // The studio hands over to the updater stub, which runs on after the
  // studio's shutdown; the test folder may go only once the stub is done.
  void waitForHandOver() {
    ASSERT_TRUE(studio->server.shutdownDone.waitFor(std::chrono::seconds(20)));
    // Up to 2000 waits of 5 ms, at least 10 seconds, on top of the 20 allowed for the shutdown.
    // The script is a separate process and may finish after the studio does.
    for (int i = 0; i < 2000 && !fileExists(argsFile()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(fileExists(argsFile())) << "the updater was started";
  }
  // The name carries the version, so this is the staging path of 0.5.0 alone.
  std::string staging() const { return joinPath(folder, "program/.tov-update-0.5.0.new"); }
  void configure() {
    // The URL is padded with spaces, so the setup also relies on the route trimming it.
    auto r = studio->postJSON("/api/update/config", "{\"url\":\" " + FixtureSite::url("/feed.json") + " \"}");
    ASSERT_EQ(r->status, 200) << r->body;
  }
  // Serves `r` as the feed and takes it as the release the operator confirmed.
  void serve(const SignedRelease& r) {
    site.setPage("/feed.json", update::testing::Publisher::document(r));
    confirmed = r;
  }
  // Sends the confirmed release, not the served one. A test that calls `site.setPage` directly
  // instead of `serve` thus plays a feed that changed after the operator looked.
  httplib::Result apply() {
    return studio->postJSON("/api/update/apply", "{\"version\":\"" + confirmed.version + "\",\"packageSHA256\":\"" +
                                                     confirmed.packageSHA256 + "\"}");
  }
  // The version is part of the signed message, so the copy has to be signed again. Package size
  // and digest stay those of `release`.
  SignedRelease releaseOf(const std::string& version) {
    SignedRelease r = release;
    r.version = version;
    pub.sign(r);
    return r;
  }
  // Drops the record of the last accepted release, so that the same version with another digest
  // can be served without being refused as a replay.
  void forgetAccepted() { std::filesystem::remove(joinPath(folder, "update-accepted.json")); }
  // Returns `closing` first and `updating` second, read together under the shared lock.
  std::pair<bool, bool> flags() {
    std::shared_lock lock(studio->server.mu);
    return {studio->server.closing, studio->server.updating};
  }
  std::vector<std::string> programFiles() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(joinPath(folder, "program"))) {
      out.push_back(e.path().filename().string());
    }
    // Directory order is unspecified, and two of these lists are compared for equality.
    std::sort(out.begin(), out.end());
    return out;
  }

  FixtureSite site;
  update::testing::Publisher pub;
  // 12 + 5000 = 5012 bytes, so a short leftover file differs from it in size already.
  const std::string package = "new program " + std::string(5000, 'x');
  std::string program;
  SignedRelease release, confirmed;
  std::unique_ptr<tov::testing::Studio> studio;
};

TEST_F(UpdateRoutesTest, ConfigSavesChecksAndClearsTheFeed) {
  auto status = studio->client().Get("/api/update/status");
  EXPECT_EQ(status->body,
            "{" + kCurrentVersion + ",\"feedURL\":\"\",\"configured\":false,\"windowsSupported\":true}\n");
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"{\"url\":\"http://dl.example.org/feed.json\"}", 400,
       errorBody("更新URLは通常のHTTPS URL（ポート・認証情報なし）だけ指定できます")},
      {"{\"url\":\"https://dl.example.org/feed.json?x=1\"}", 400, errorBody("更新URLの形式が安全条件を満たしません")},
      {"{\"url\":\"https://dl.example.org/feed.json\",\"other\":[1]}", 200,
       "{" + kCurrentVersion + ",\"feedURL\":\"https://dl.example.org/feed.json\",\"configured\":true,"
       "\"windowsSupported\":true}\n"},
      {"{\"url\":\"  \"}", 200,
       "{" + kCurrentVersion + ",\"feedURL\":\"\",\"configured\":false,\"windowsSupported\":true}\n"},
  };
  // The order matters: the two refused URLs come first, the third is saved although an unknown key
  // stands beside it, and the blank one then clears it again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = studio->postJSON("/api/update/config", c.body);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.answer);
  }
  EXPECT_EQ(studio->postJSON("/api/update/config", "{\"url\":5}")->status, 400);
  {
    // Marks a task as running by hand. Nothing resets it, since this is the last step of the test.
    std::unique_lock lock(studio->server.mu);
    studio->server.recheckRun.Running = true;
  }
  auto busy = studio->postJSON("/api/update/config", "{\"url\":\"\"}");
  EXPECT_EQ(busy->status, 409);
  EXPECT_EQ(busy->body, errorBody("作業中は更新設定を変更できません"));
}

TEST_F(UpdateRoutesTest, CheckReportsANewReleaseOrUpToDate) {
  auto none = studio->postJSON("/api/update/check", "");
  EXPECT_EQ(none->status, 409);
  EXPECT_EQ(none->body, errorBody("配布先が未設定です"));
  configure();
  auto available = studio->postJSON("/api/update/check", "");
  EXPECT_EQ(available->status, 200);
  // The release in the answer is expected to equal the signed message byte for byte.
  EXPECT_EQ(available->body, "{\"available\":true,\"release\":" + update::signedMessage(release) + "}\n");

  SignedRelease same = release;
  // Correctly signed but with the build's own version, which the check reports as up to date and
  // not as an error.
  same.version = std::string(kVersion);
  pub.sign(same);
  site.setPage("/feed.json", update::testing::Publisher::document(same));
  auto upToDate = studio->postJSON("/api/update/check", "");
  EXPECT_EQ(upToDate->status, 200);
  EXPECT_EQ(upToDate->body, "{" + kCurrentVersion + ",\"upToDate\":true}\n");

  // An empty object has no version, so this failure lacks the up-to-date phrase and stays a 422.
  site.setPage("/feed.json", "{}");
  auto broken = studio->postJSON("/api/update/check", "");
  EXPECT_EQ(broken->status, 422);
  EXPECT_EQ(broken->body, errorBody("空のバージョン"));
}

TEST_F(UpdateRoutesTest, ApplyRefusalsLeaveTheStudioWorking) {
  // The missing feed is reported before the body is read; the same empty body gives 400 once a
  // feed is configured.
  auto none = studio->postJSON("/api/update/apply", "");
  EXPECT_EQ(none->status, 409);
  EXPECT_EQ(none->body, errorBody("配布先が未設定です"));
  configure();
  // Without the confirmed release nothing starts.
  auto unconfirmed = studio->postJSON("/api/update/apply", "");
  EXPECT_EQ(unconfirmed->status, 400);
  EXPECT_EQ(unconfirmed->body, errorBody("EOF"));
  auto partly = studio->postJSON("/api/update/apply", "{\"version\":\"0.5.0\"}");
  EXPECT_EQ(partly->status, 400);
  EXPECT_EQ(partly->body, errorBody("適用する更新のversionとpackageSHA256を指定してください"));
  // Without an archive there is nothing to back up.
  auto noBackup = apply();
  // This apply gets past the release, program and updater checks, so it has already set the flags
  // and accepted 0.5.0 by the time the backup fails.
  EXPECT_EQ(noBackup->status, 409);
  EXPECT_EQ(noBackup->body, errorBody("更新前の原典保全ができません: 未取込"));
  // The import is itself a change, so its 200 shows that the failed apply reopened the studio.
  ASSERT_EQ(studio->importDoc(kDoc)->status, 200);

  SignedRelease otherDigest = release;
  // The signature is valid for the wrong digest while the site still serves the real package, so
  // the mismatch shows up after the download.
  otherDigest.packageSHA256 = sha256Hex("something else");
  pub.sign(otherDigest);
  SignedRelease longer = release;
  // One byte more than the served package. Version and digest are unchanged, so the accepted
  // release does not stand in the way and the size check is reached.
  longer.packageBytes += 1;
  pub.sign(longer);
  struct Case {
    std::string name;
    // `arrange` breaks one condition and `undo` restores it, so that the cases can share one
    // studio and each fails for its own reason.
    std::function<void()> arrange, undo;
    int status;
    std::string error;
  } cases[] = {
      {"busy", [&] { std::unique_lock l(studio->server.mu); studio->server.run.Running = true; },
       [&] { std::unique_lock l(studio->server.mu); studio->server.run.Running = false; }, 409, kBusy},
      {"release fails", [&] { site.setPage("/feed.json", "{}"); }, [&] { serve(release); }, 422, "空のバージョン"},
      {"other program name", [&] { program = joinPath(folder, "program/Other"); },
       [&] { program = joinPath(folder, "program/TolvaneArchiveStudio"); }, 409,
       "配布版EXEから起動した場合だけ自動更新できます"},
      {"updater missing", [&] { std::filesystem::rename(updater(), updater() + ".off"); },
       [&] { std::filesystem::rename(updater() + ".off", updater()); }, 409,
       "更新補助EXEが見つかりません。ZIPを丸ごと展開してください"},
      // Another package under the accepted version would be refused as a replay.
      {"digest differs", [&] { forgetAccepted(), serve(otherDigest); }, [&] { forgetAccepted(), serve(release); }, 422,
       "更新ファイルのSHA-256が一致しません"},
      {"size differs", [&] { serve(longer); }, [&] { serve(release); }, 422, "更新ファイルのサイズが一致しません"},
  };
  // No refusal may leave a staging file behind, the two failed downloads included. The list is
  // compared after `undo`, because the missing-updater case renames a file in this folder.
  const std::vector<std::string> before = programFiles();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto r = apply();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, errorBody(c.error));
    EXPECT_EQ(flags(), std::make_pair(false, false));
    c.undo();
    EXPECT_EQ(programFiles(), before);
  }
  // An updater that cannot be started: the verified staging file stays and
  // blocks the same version until it is removed.
  writeUpdater("not a program", 0644);
  auto r = apply();
  EXPECT_EQ(r->status, 500);
  // Compares the start of the message, since the rest comes from the system error.
  EXPECT_EQ(r->body.rfind("{\"error\":\"更新補助EXEの起動失敗: ", 0), 0u) << r->body;
  EXPECT_EQ(*readFile(staging()), package);
  EXPECT_EQ(flags(), std::make_pair(false, false));
  // Changes are accepted again.
  EXPECT_EQ(studio->postJSON("/api/update/config", "{\"url\":\"\"}")->status, 200);
}

TEST_F(UpdateRoutesTest, ApplyHandsTheVerifiedFileToTheUpdaterAndShutsDown) {
  configure();
  ASSERT_EQ(studio->importDoc(kDoc)->status, 200);
  // While the package downloads, changes are refused and the status shows closing.
  int stopStatus = 0;
  std::string stopBody, stats;
  // Runs on the site's side while apply waits for the package, and calls back into the studio from
  // there. The studio must answer a second request during an apply, or the download would not
  // finish. The captured locals stay valid because the test is blocked in apply() meanwhile.
  site.setHandler("/pkg/TolvaneArchiveStudio", [&](const auto&) {
    auto stop = studio->postJSON("/api/stop", "");
    stopStatus = stop->status;
    stopBody = stop->body;
    stats = studio->client().Get("/api/stats")->body;
    FixtureResponse r;
    r.body = package;
    return r;
  });
  auto r = apply();
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body,
            "{\"backupVerified\":true,\"message\":\"検証済みバックアップを保存しました。アプリを終了して更新します\","
            "\"updating\":true,\"version\":\"0.5.0\"}\n");
  // The stop request is refused although nothing is running: the flags set by apply block changes,
  // while reading the stats still works.
  EXPECT_EQ(stopStatus, 409);
  EXPECT_EQ(stopBody, errorBody("署名付き更新の準備中は変更操作を受け付けません"));
  EXPECT_NE(stats.find("\"closing\":true"), std::string::npos) << stats;

  waitForHandOver();
  // After a hand-over the flags stay set even when the shutdown is done.
  EXPECT_EQ(flags(), std::make_pair(true, true));
  EXPECT_EQ(*readFile(staging()), package);
  // The script prints one argument per line, which pins both the order and the values. The studio
  // runs inside the test process, so the parent id is the test's own.
  EXPECT_EQ(*readFile(argsFile()), "--parent-pid\n" + std::to_string(::getpid()) + "\n--target\n" + program +
                                     "\n--staged\n" + staging() + "\n--sha256\n" + release.packageSHA256 +
                                     "\n--version\n0.5.0\n--data\n" + folder + "\n--status\n" +
                                     joinPath(folder, "update-result.json") + "\n");
  auto diag = readFile(joinPath(folder, "diagnostics.jsonl"));
  ASSERT_TRUE(diag.ok());
  const size_t at = diag->find("\"category\":\"update\"");
  ASSERT_NE(at, std::string::npos);
  // Searched from the first line of the update category onwards, so the hand-over entry must
  // belong to it or follow it.
  EXPECT_NE(diag->find("{\"action\":\"handoff\",\"version\":\"0.5.0\",\"archiveBackupVerified\":true,"
                       "\"backupSHA256\":\"",
                       at),
            std::string::npos);
}

TEST_F(UpdateRoutesTest, AReleaseOlderThanOneAcceptedIsRefusedAsAReplay) {
  configure();
  const SignedRelease newer = releaseOf("0.6.0");
  serve(newer);
  // The check alone records 0.6.0 as accepted; no apply is needed for the replay rule to hold
  // afterwards.
  EXPECT_EQ(studio->postJSON("/api/update/check", "")->status, 200);
  const std::string replayed = "以前に受け入れたv0.6.0より古い更新情報のため、再送として拒否しました";
  SignedRelease otherPackage = newer;
  // Same version, other digest, signed again: a valid signature does not let the content of an
  // accepted version change.
  otherPackage.packageSHA256 = sha256Hex("other");
  pub.sign(otherPackage);
  struct Case {
    std::string name;
    SignedRelease served;
    std::string error;
  } cases[] = {
      {"older, still newer than the program", release, replayed},
      {"older than the program", releaseOf("0.4.3"), replayed},
      {"accepted version, other package", otherPackage, "以前に受け入れたv0.6.0と内容の異なる更新情報のため拒否しました"},
  };
  // The messages still name 0.6.0 in each case, so a refused release does not replace the accepted
  // one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.served);
    auto r = studio->postJSON("/api/update/check", "");
    EXPECT_EQ(r->status, 422);
    EXPECT_EQ(r->body, errorBody(c.error));
  }
  // The accepted release itself stays acceptable, and the program's own
  // version is still "up to date".
  serve(newer);
  EXPECT_EQ(studio->postJSON("/api/update/check", "")->status, 200);
  // 0.4.4 is below the accepted 0.6.0 but equals the program's version, so it is reported as up to
  // date, where 0.4.3 above was refused as a replay.
  serve(releaseOf("0.4.4"));
  EXPECT_EQ(studio->postJSON("/api/update/check", "")->body, "{\"currentVersion\":\"0.4.4\",\"upToDate\":true}\n");
}

TEST_F(UpdateRoutesTest, ApplyInstallsOnlyTheReleaseTheOperatorConfirmed) {
  configure();
  ASSERT_EQ(studio->importDoc(kDoc)->status, 200);
  EXPECT_EQ(studio->postJSON("/api/update/check", "")->status, 200);  // offers 0.5.0
  // Set directly and not through `serve`, which would have moved the confirmation to 0.6.0 as
  // well. Both releases share one digest, so the version alone makes the difference.
  site.setPage("/feed.json", update::testing::Publisher::document(releaseOf("0.6.0")));
  auto r = apply();  // confirmed 0.5.0
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->body, errorBody("確認したv0.5.0と配布中の更新（v0.6.0）が一致しません。もう一度確認してください"));
  EXPECT_EQ(flags(), std::make_pair(false, false));
  EXPECT_FALSE(fileExists(staging()));
}

TEST_F(UpdateRoutesTest, AStagingFileIsReusedWhenItIsThePackageAndRemovedOtherwise) {
  configure();
  ASSERT_EQ(studio->importDoc(kDoc)->status, 200);
  // Left by an earlier attempt whose hand-over failed: the very package.
  ASSERT_TRUE(atomicFile(staging(), package).ok());
  ASSERT_EQ(apply()->status, 200);
  // No visit to the package address proves that the file already in place was used.
  EXPECT_EQ(site.visits("/pkg/TolvaneArchiveStudio"), 0);
  waitForHandOver();
}

TEST_F(UpdateRoutesTest, AStaleStagingFileIsRemovedWithADiagnosticLine) {
  configure();
  ASSERT_EQ(studio->importDoc(kDoc)->status, 200);
  // 7 bytes against the 5012 of the package, so the size is the reason given in the diagnostic
  // line.
  ASSERT_TRUE(atomicFile(staging(), "earlier").ok());
  ASSERT_EQ(apply()->status, 200);
  // The file was deleted and downloaded again under the same name within one apply.
  EXPECT_EQ(*readFile(staging()), package);
  auto diag = readFile(joinPath(folder, "diagnostics.jsonl"));
  EXPECT_NE(diag->find("{\"action\":\"staleStagingRemoved\",\"path\":\"" + staging() +
                       "\",\"reason\":\"サイズが一致しません\"}"),
            std::string::npos)
      << *diag;
  waitForHandOver();
}

TEST_F(UpdateRoutesTest, StatusShowsTheUpdatersLastResult) {
  // Written after the studio has started, so the answer shows that the result file is read on
  // request. The empty last value does not appear in the answer.
  ASSERT_TRUE(update::writeUpdateResult(joinPath(folder, "update-result.json"),
                                        {"rolledBack", "0.5.0", "戻しました", "2026-01-01T00:00:00Z", 12, ""})
                  .ok());
  EXPECT_EQ(studio->client().Get("/api/update/status")->body,
            "{\"currentVersion\":\"0.4.4\",\"feedURL\":\"\",\"configured\":false,\"windowsSupported\":true,"
            "\"lastResult\":{\"state\":\"rolledBack\",\"version\":\"0.5.0\",\"message\":\"戻しました\","
            "\"at\":\"2026-01-01T00:00:00Z\",\"pid\":12}}\n");
}

}  // namespace
}  // namespace tov
