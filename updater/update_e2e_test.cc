// The whole update on this machine: a built studio of this version, started
// from an install folder beside the real updater, checks and applies a
// signed release from a local HTTPS host whose certificate only this test
// trusts; the updater puts the newer build in place and starts it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/context.h"
#include "core/files.h"
#include "core/urls.h"
#include "platform/platform.h"
#include "tests/support/fixture_site.h"
#include "update/state_files.h"
#include "update/test_release.h"
#include "update/zip.h"

namespace tov {
namespace {

std::string orText(const Result<std::string>& r, const char* fallback) { return r.ok() ? *r : fallback; }

using testsupport::FixtureSite;

const std::string kPage = sourceOrigin() + "/jp/transcript/1";
const std::string kDoc = "{\"queue\":[{\"title\":\"a\",\"url\":\"" + kPage + "\"}],\"completed\":[\"" + kPage +
                         "\"],\"records\":[{\"url\":\"" + kPage + "\",\"jpLines\":[\"x\"],\"branch\":\"表示中\"}]}";

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class UpdateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tov-e2e-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    install = joinPath(root, "install");
    data = joinPath(root, "data");
    oldProgram = *readFile(TOV_E2E_STUDIO);
    ASSERT_TRUE(platform::replaceFileAtomically(program(), oldProgram, true).ok());
    ASSERT_TRUE(platform::replaceFileAtomically(updater(), *readFile(TOV_UPDATER_BINARY), true).ok());
    const std::string ca = joinPath(root, "ca.pem");
    ASSERT_TRUE(atomicFile(ca, site.certificatePem()).ok());
    ::setenv("TOV_E2E_RELEASE_KEY", pub.publicKey().c_str(), 1);
    ::setenv("TOV_E2E_CA_FILE", ca.c_str(), 1);
    ::setenv("TOV_E2E_PORT", std::to_string(site.port()).c_str(), 1);
    ::setenv("TOLVANE_BROWSER", "/bin/true", 1);
  }
  void TearDown() override {
    if (auto r = update::readUpdateResult(result()); r.ok() && r->pid > 0) (void)platform::killProcess(r->pid);
    // Once reaped, its id may belong to anyone.
    if (studioPid > 0 && !studioEnded->notified()) (void)platform::killProcess(studioPid);
    std::filesystem::remove_all(root);
  }
  std::string program() const { return joinPath(install, "TolvaneArchiveStudio"); }
  std::string updater() const { return joinPath(install, "TolvaneUpdater"); }
  std::string result() const { return joinPath(data, "update-result.json"); }

  // Serves a release of `zip` as 0.5.0 under a key only this test knows.
  update::SignedRelease publish(const std::string& zip) {
    auto release = pub.release(FixtureSite::url("/dl/TolvaneArchiveStudio-0.5.0.zip"), zip, currentTime());
    site.setPage("/dl/release.json", update::testing::Publisher::document(release));
    site.setPage("/dl/TolvaneArchiveStudio-0.5.0.zip", zip);
    return release;
  }

  // Starts the installed studio, imports a document and applies the release
  // the check offers, as the operator would in the update view.
  void applyThroughTheStudio() {
    const int port = freePort();
    auto pid = platform::startProcess(program(), {"-data", data, "-port", std::to_string(port), "-no-open"},
                                      [ended = studioEnded](int) { ended->notify(); });
    ASSERT_TRUE(pid.ok()) << pid.error().message();
    studioPid = *pid;
    httplib::Client c("127.0.0.1", port);
    std::string token;
    for (int i = 0; i < 500 && token.empty(); ++i) {
      if (auto page = c.Get("/"); page && page->status == 200) {
        std::smatch m;
        if (std::regex_search(page->body, m, std::regex("data-token=\"([0-9a-f]+)\""))) token = m[1];
      }
      if (token.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(token.empty());
    c.set_default_headers({{"X-Tov-Token", token}});
    c.set_read_timeout(std::chrono::seconds(60));
    auto imported = c.Post("/api/import", httplib::MultipartFormDataItems{{"file", kDoc, "a.json", "application/json"}});
    ASSERT_EQ(imported->status, 200) << imported->body;
    ASSERT_EQ(c.Post("/api/update/config", "{\"url\":\"" + FixtureSite::url("/dl/release.json") + "\"}",
                     "application/json")
                  ->status,
              200);
    auto check = c.Post("/api/update/check", "", "application/json");
    ASSERT_EQ(check->status, 200) << check->body;
    std::smatch sha;
    ASSERT_TRUE(std::regex_search(check->body, sha, std::regex("\"packageSHA256\":\"([0-9a-f]{64})\"")));
    auto apply = c.Post("/api/update/apply",
                        "{\"version\":\"0.5.0\",\"packageSHA256\":\"" + sha[1].str() + "\"}", "application/json");
    ASSERT_EQ(apply->status, 200) << apply->body;
  }

  // The updater's last word, once it is one of `finals`.
  update::UpdateResult finalResult() {
    for (int i = 0; i < 3000; ++i) {
      auto r = update::readUpdateResult(result());
      if (r.ok() && (r->state == "updated" || r->state == "rolledBack" || r->state == "failed")) return *r;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the updater did not finish: " << orText(readFile(result()), "(no result)");
    return {};
  }

  FixtureSite site;
  update::testing::Publisher pub;
  std::string root, install, data, oldProgram;
  int studioPid = 0;
  std::shared_ptr<DoneSignal> studioEnded = std::make_shared<DoneSignal>();
};

TEST_F(UpdateEndToEnd, ReplacesTheProgramStartsTheNewVersionAndKeepsTheOld) {
  const std::string next = *readFile(TOV_E2E_STUDIO_NEXT);
  // The release's updater differs from the installed one, so its own
  // replacement shows.
  const std::string nextUpdater = *readFile(TOV_UPDATER_BINARY) + "release 0.5.0";
  publish(update::writeStoredZip({{"TolvaneArchiveStudio", next, true}, {"TolvaneUpdater", nextUpdater, true}}));
  applyThroughTheStudio();

  update::UpdateResult r = finalResult();
  EXPECT_EQ(r.state, "updated") << r.message;
  EXPECT_EQ(r.version, "0.5.0");
  EXPECT_EQ(r.previous, program() + ".previous");
  // Compared without printing: these are whole programs.
  EXPECT_TRUE(*readFile(program()) == next);
  EXPECT_TRUE(*readFile(program() + ".previous") == oldProgram);
  EXPECT_TRUE(*readFile(updater()) == nextUpdater);
  EXPECT_FALSE(fileExists(joinPath(install, ".tov-update-0.5.0.new")));
  // The new version runs (it confirmed the start once it served).
  ASSERT_GT(r.pid, 0);
  EXPECT_FALSE(*platform::waitForProcessExit(r.pid, std::chrono::milliseconds(0)));
  EXPECT_TRUE(studioEnded->waitFor(std::chrono::seconds(5)));
}

TEST_F(UpdateEndToEnd, ANewProgramThatDoesNotStartIsRolledBack) {
  publish(update::writeStoredZip({{"TolvaneArchiveStudio", "#!/bin/sh\nexit 3\n", true},
                                  {"TolvaneUpdater", *readFile(TOV_UPDATER_BINARY), true}}));
  applyThroughTheStudio();

  update::UpdateResult r = finalResult();
  EXPECT_EQ(r.state, "rolledBack");
  EXPECT_EQ(r.message, "新しいバージョンが起動直後に終了しました。元のプログラムに戻しました");
  EXPECT_TRUE(*readFile(program()) == oldProgram);
  // The old program was started again.
  ASSERT_GT(r.pid, 0);
  EXPECT_FALSE(*platform::waitForProcessExit(r.pid, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace tov
