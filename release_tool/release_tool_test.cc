// The release tool as a publisher runs it: its key pair, and a release that
// the studio's checks and an independent Ed25519 verification both accept.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "core/files.h"
#include "core/hash.h"
#include "update/release.h"
#include "update/zip.h"

namespace tov {
namespace {

std::string orText(const Result<std::string>& r, const char* fallback) { return r.ok() ? *r : fallback; }

class ReleaseTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer and not a
    // constant. Its result points into that buffer and is copied into root before the buffer goes
    // away.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tov-release-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    update::setReleaseKeyForTest(std::nullopt);
    // The tests keep their keys, inputs and outputs under root, so this one call clears them,
    // including the output folder that the tool makes.
    std::filesystem::remove_all(root);
  }
  // Runs the tool; its exit status, with standard output in `out`.
  int run(const std::string& args, std::string* out = nullptr) {
    const std::string outFile = joinPath(root, "stdout.txt");
    // The second redirection sends standard error to the same file, which is how the tests can
    // look for failure messages in `out`. The arguments reach the shell unquoted, so the paths
    // used must not contain spaces. Each run overwrites the file of the previous one.
    int status = std::system((std::string(TOV_RELEASE_BINARY) + " " + args + " > " + outFile + " 2>&1").c_str());
    if (out) *out = orText(readFile(outFile), "");
    // system returns a wait status, from which this takes the exit code: 1 for a failed command
    // and 2 for wrong usage.
    return WEXITSTATUS(status);
  }
  std::string path(std::string_view name) const { return joinPath(root, name); }
  std::string root;
};

TEST_F(ReleaseTool, KeepsThePrivateKeyToItsOwnerAndOutOfTheTree) {
  std::string out;
  ASSERT_EQ(run("keygen --out " + path("release.pem"), &out), 0) << out;
  struct stat st;
  ASSERT_EQ(::stat(path("release.pem").c_str(), &st), 0);
  // The mask removes the file type bits that stat reports along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // 32 bytes are 256 bits. 42 base64 characters carry 252 of them and a 43rd carries the last
  // four, then one "=" fills the group.
  EXPECT_TRUE(std::regex_search(out, std::regex("TOLVANE_RELEASE_KEY=[A-Za-z0-9+/]{43}=\n"))) << out;
  // Never over an existing key, never inside the source tree.
  EXPECT_EQ(run("keygen --out " + path("release.pem"), &out), 1);
  const std::string inTree = std::string(TOV_SOURCE_DIR) + "/release_tool/oops.pem";
  EXPECT_EQ(run("keygen --out " + inTree, &out), 1);
  EXPECT_NE(out.find("秘密鍵をソースツリーの中には保存しません"), std::string::npos) << out;
  // The folder check comes before the file is created, so a refusal leaves nothing behind in the
  // tree.
  EXPECT_FALSE(fileExists(inTree));
  // A key others can read is refused when signing.
  ::chmod(path("release.pem").c_str(), 0644);
  // The notes must be readable, because main loads them before it calls writeRelease. The
  // one-letter program file only completes the command line, as the key is refused before programs
  // are read.
  ASSERT_TRUE(atomicFile(path("p"), "p").ok());
  ASSERT_TRUE(atomicFile(path("notes.txt"), "n").ok());
  // Exit code 1 instead of 2 shows that the options were complete and that the refusal came from
  // signing.
  EXPECT_EQ(run("sign --key " + path("release.pem") + " --program " + path("p") + " --updater " + path("p") +
                    " --version 0.5.0 --notes-file " + path("notes.txt") +
                    " --base-url https://dl.example.org/tolvane/ --out " + root,
                &out),
            1);
  EXPECT_NE(out.find("秘密鍵を本人以外も読めます"), std::string::npos) << out;
}

TEST_F(ReleaseTool, WritesAReleaseTheStudioAndAnIndependentVerifierAccept) {
  std::string out;
  ASSERT_EQ(run("keygen --out " + path("release.pem"), &out), 0) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("TOLVANE_RELEASE_KEY=(\\S+)")));
  const std::string publicKey = m[1];
  // The two contents differ in their first word and in length, so swapped or cut ZIP entries would
  // fail the comparisons below.
  const std::string program = "studio " + std::string(4000, 's'), updater = "updater " + std::string(900, 'u');
  ASSERT_TRUE(atomicFile(path("TolvaneArchiveStudio"), program).ok());
  ASSERT_TRUE(atomicFile(path("TolvaneUpdater"), updater).ok());
  // The notes hold Japanese text, an inner line break and the characters < and &, so they exercise
  // the JSON escaping. The last line break is the one that main strips.
  ASSERT_TRUE(atomicFile(path("notes.txt"), "不具合を修正しました。\n保存 <速度> & 表示\n").ok());
  // The "out" folder does not exist before this run, so the tool has to create it as well.
  ASSERT_EQ(run("sign --key " + path("release.pem") + " --program " + path("TolvaneArchiveStudio") +
                    " --updater " + path("TolvaneUpdater") + " --version 0.5.0 --notes-file " + path("notes.txt") +
                    " --base-url https://dl.example.org/tolvane/ --valid-days 14 --out " + path("out"),
                &out),
            0)
      << out;
  EXPECT_NE(out.find("https://dl.example.org/tolvane/release.json"), std::string::npos) << out;

  // The studio's own reading and checks, with the pair's public key.
  auto doc = readFile(path("out/release.json"));
  ASSERT_TRUE(doc.ok());
  auto release = update::decodeSignedRelease(*doc);
  ASSERT_TRUE(release.ok()) << release.error().message();
  EXPECT_EQ(release->notes, "不具合を修正しました。\n保存 <速度> & 表示");
  EXPECT_EQ(release->packageURL, "https://dl.example.org/tolvane/TolvaneArchiveStudio-0.5.0.zip");
  // The clock is read again here, moments after issue and well within the 14 days. The key comes
  // from the keygen output, so that printed text is tested too.
  EXPECT_TRUE(update::validateRelease("https://dl.example.org/tolvane/release.json", *update::decodeBase64(publicKey),
                                      currentTime(), *release)
                  .ok());
  const std::string zip = *readFile(path("out/TolvaneArchiveStudio-0.5.0.zip"));
  EXPECT_EQ(release->packageSHA256, sha256Hex(zip));
  auto files = update::readStoredZip(zip);
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files->at("TolvaneArchiveStudio"), program);
  EXPECT_EQ(files->at("TolvaneUpdater"), updater);

  // openssl verifies the signature over bytes rebuilt by python3.
  const std::string verify = std::string(TOV_VERIFY_SCRIPT) + " " + path("out/release.json") + " " + publicKey +
                             " " + path("out/TolvaneArchiveStudio-0.5.0.zip") + " > " + path("verify.txt") + " 2>&1";
  EXPECT_EQ(std::system(verify.c_str()), 0) << orText(readFile(path("verify.txt")), "");
  // The exact text also proves that the script reached its ZIP check, which an exit status alone
  // would not show.
  EXPECT_EQ(*readFile(path("verify.txt")), "Signature Verified Successfully\nZIP size and SHA-256 match\n");
  // ... and refuses it under another key.
  std::string other = publicKey;
  // The first character holds the top six bits of the first key byte, so changing it yields a
  // different key of the same length. A change in the last character before "=" could touch only
  // unused bits.
  other[0] = other[0] == 'A' ? 'B' : 'A';
  // No ZIP is passed here, so the refusal cannot come from a package mismatch.
  const std::string refuse = std::string(TOV_VERIFY_SCRIPT) + " " + path("out/release.json") + " " + other +
                             " > /dev/null 2>&1";
  EXPECT_NE(std::system(refuse.c_str()), 0);
}

}  // namespace
}  // namespace tov
