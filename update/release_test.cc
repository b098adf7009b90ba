/*
 * Checks the signed feed from address text to stored setting, mostly by tables that pair an input
 * with the exact message expected. The release tests start from one release that a test publisher
 * makes and signs, change a copy, and usually sign it again so that the rule under test decides
 * and not a stale signature. Validation is given a fixed time, so the validity cases do not depend
 * on the day of the run. The setting test writes real files into its own temporary folder and
 * reads the state back after each change.
 */
#include "update/release.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "core/files.h"
#include "update/test_release.h"

namespace tov::update {
namespace {

using namespace std::chrono_literals;

// The version member of the updater state: the build's own version.
const std::string kCurrentVersion = "\"currentVersion\":\"" + std::string(programVersion()) + "\"";
// Expected when the address is not plain HTTPS at all: another scheme, a port, user information, a
// fragment, or text that does not parse. The whole text is compared, so rewording it in the
// program means changing it here.
constexpr std::string_view kPlain = "更新URLは通常のHTTPS URL（ポート・認証情報なし）だけ指定できます";
// Expected when the address parses as plain HTTPS but breaks a narrower rule: a query, an
// upper-case letter in the host, or no path.
constexpr std::string_view kUnsafe = "更新URLの形式が安全条件を満たしません";

// Port 443 is refused although it is the default for https, and a lone "?" counts as a query even
// with nothing after it. White space around the address is trimmed, but a space inside the host is
// an error.
TEST(ExactHTTPSURL, AcceptsOnlyPlainLowerCaseAddressesWithAPath) {
  struct Case {
    std::string in;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {"https://dl.example.org/feed.json", ""},
      {"  https://dl.example.org/a/b%20c.json\n", ""},
      {"https://dl.example.org:443/feed.json", kPlain},
      {"https://user:pw@dl.example.org/feed.json", kPlain},
      {"https://dl.example.org/feed.json#top", kPlain},
      {"http://dl.example.org/feed.json", kPlain},
      {"HTTPS://dl.example.org/feed.json", kPlain},
      {"https:dl.example.org/feed.json", kPlain},
      {"https:///feed.json", kPlain},
      {"https://dl.exa mple.org/feed.json", kPlain},
      {"https://dl.example.org/%zz", kPlain},
      {"dl.example.org/feed.json", kPlain},
      {"https://dl.example.org/feed.json?v=1", kUnsafe},
      {"https://dl.example.org/feed.json?", kUnsafe},
      {"https://Dl.example.org/feed.json", kUnsafe},
      {"https://dl.example.org", kUnsafe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = exactHTTPSURL(c.in);
    // The ASSERT ends the test before `url->host` could be read from a result that holds no value.
    if (c.error.empty()) {
      ASSERT_TRUE(url.ok()) << url.error().message();
      EXPECT_EQ(url->host, "dl.example.org");
    } else {
      ASSERT_FALSE(url.ok());
      EXPECT_EQ(url.error().message(), c.error);
    }
  }
  // The escape stays as three characters; the path is not decoded to a space.
  EXPECT_EQ(exactHTTPSURL("https://dl.example.org/a/b%20c.json")->path, "/a/b%20c.json");
}

// White space at either end gives the message for an empty version, not the one for a bad form;
// the value is not trimmed as an address is. Each part stops at 999, so 1000.0.0 fails.
TEST(Versions, ParseOnlyTheCanonicalFormAndOrderByParts) {
  struct Case {
    std::string in;
    std::string_view error;
  } cases[] = {
      {"1.2.3", ""},         {"0.0.0", ""},          {"999.999.999", ""},
      {"", "空のバージョン"}, {" 1.2.3", "空のバージョン"}, {"1.2.3 ", "空のバージョン"},
      {"01.2.3", "バージョン形式が不正です"}, {"1.2", "バージョン形式が不正です"},
      {"1.2.3.4", "バージョン形式が不正です"}, {"1000.0.0", "バージョン形式が不正です"},
      {"+1.2.3", "バージョン形式が不正です"}, {"1..3", "バージョン形式が不正です"},
      {"1.2.3a", "バージョン形式が不正です"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto parts = versionParts(c.in);
    // Also read for accepted versions, where the message has to be empty to match the table.
    EXPECT_EQ(parts.error().message(), c.error);
  }
  EXPECT_EQ(*versionParts("12.0.345"), (std::array<int, 3>{12, 0, 345}));
  // Parts compare as numbers: 10 is above 4, although "0.4.10" sorts before "0.4.4" as text.
  EXPECT_TRUE(isNewerVersion("0.4.10", "0.4.4"));
  // The first part that differs decides, so 1 against 0 wins whatever follows.
  EXPECT_TRUE(isNewerVersion("1.0.0", "0.99.99"));
  EXPECT_FALSE(isNewerVersion("0.4.4", "0.4.4"));
  EXPECT_FALSE(isNewerVersion("0.4.3", "0.4.4"));
  // Two parts are no valid version, so the answer is false even though 0.5 looks later than 0.4.4.
  EXPECT_FALSE(isNewerVersion("0.5", "0.4.4"));
}

TEST(Base64, EncodesWhatItDecodes) {
  // Lengths 0 to 4 cover each padding: one byte ends in "==", two in "=", three in none, and four
  // begin a second group. The last text needs its explicit length because it starts with a zero
  // byte, which would otherwise end it at once.
  for (const std::string& text : std::vector<std::string>{"", "h", "hi", "hi!", std::string("\x00\xff\xfe\x80", 4)}) {
    EXPECT_EQ(decodeBase64(encodeBase64(text)), text);
  }
  EXPECT_EQ(encodeBase64("hi"), "aGk=");
}

TEST(Base64, DecodesOnlyStrictPaddedText) {
  EXPECT_EQ(decodeBase64("aGk="), "hi");
  EXPECT_EQ(decodeBase64("aGkh"), "hi!");
  EXPECT_EQ(decodeBase64("aA=="), "h");
  EXPECT_EQ(decodeBase64(""), "");
  // In order: padding missing, padding inside, unused low bits set (twice), two texts joined, a
  // space, and "-" from the URL alphabet. For "aGl=", "l" is 37 or 100101, whose last two bits
  // belong to no byte and must be 0; "k" is 36 or 100100 and passes.
  for (std::string_view bad : {"aGk", "aG=k", "aGl=", "aB==", "aGk=aGk=", "aG k", "a-k="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeBase64(bad));
  }
}

TEST(ReleaseKey, TheKeyTextMustHold32Bytes) {
  testing::Publisher pub;
  setReleaseKeyForTest(pub.publicKey());
  EXPECT_EQ(*releaseKey(), pub.publicKeyBytes());
  // "aGk=" is good base64 but holds two bytes. A 32-byte key encodes to 44 characters ending in
  // "=", so the added "AAAA" leaves padding in the middle and the text is malformed.
  for (const std::string& bad : std::vector<std::string>{"", "aGk=", pub.publicKey() + "AAAA"}) {
    setReleaseKeyForTest(bad);
    EXPECT_EQ(releaseKey().error().message(), "公開鍵を読み込めません");
  }
  // The replacement outlives this test, so the built-in key is put back for those that run later.
  setReleaseKeyForTest(std::nullopt);
}

TEST(SignedMessage, IsTheCompactPayloadWithTheWritersEscapes) {
  SignedRelease r;
  r.version = "0.5.0";
  r.notes = "a<b>&c\u2028\"\n";
  r.packageURL = "https://dl.example.org/p";
  r.packageSHA256 = std::string(64, 'a');
  r.packageBytes = 42;
  r.issuedAt = "2024-05-01T10:00:00Z";
  r.expiresAt = "2024-05-08T10:00:00Z";
  // Compared byte for byte because the signature covers exactly these bytes: another key order or
  // escape would make existing signatures fail.
  EXPECT_EQ(signedMessage(r),
            "{\"version\":\"0.5.0\",\"notes\":\"a\\u003cb\\u003e\\u0026c\\u2028\\\"\\n\",\"packageURL\":"
            "\"https://dl.example.org/p\",\"packageSHA256\":\"" +
                std::string(64, 'a') +
                "\",\"packageBytes\":42,\"issuedAt\":\"2024-05-01T10:00:00Z\",\"expiresAt\":\"2024-05-08T10:00:00Z\"}");
}

// GoogleTest builds a new fixture for each test, so a test may change `good` without affecting the
// others.
class ValidateRelease : public ::testing::Test {
 protected:
  const std::string feed = "https://dl.example.org/feed.json";
  const TimePoint now = *parseTime("2024-05-01T10:00:00Z");
  testing::Publisher pub;
  // Must stay below `now` and `pub`: members are initialised in the order of declaration, and this
  // one uses both.
  SignedRelease good = pub.release("https://dl.example.org/pkg/TolvaneArchiveStudio", "program", now);
};

TEST_F(ValidateRelease, ChecksEachRuleInOrder) {
  EXPECT_TRUE(validateRelease(feed, pub.publicKeyBytes(), now, good).ok());
  // The limits are tried one step outside: 33554433 bytes against 33554432, and 3001 bytes of
  // notes against 3000. The position in the non-hex message counts from 0, so index 3 is reported
  // as 3.
  struct Case {
    std::string name;
    std::function<void(SignedRelease&)> change;
    std::string_view error;
  } cases[] = {
      {"bad version", [](SignedRelease& r) { r.version = "0.5"; }, "バージョン形式が不正です"},
      {"empty version", [](SignedRelease& r) { r.version = ""; }, "空のバージョン"},
      {"same version", [](SignedRelease& r) { r.version = std::string(programVersion()); },
       "現在より新しいバージョンではありません"},
      {"no bytes", [](SignedRelease& r) { r.packageBytes = 0; }, "更新ファイルのサイズが不正です"},
      {"too many bytes", [](SignedRelease& r) { r.packageBytes = 33554433; }, "更新ファイルのサイズが不正です"},
      {"long notes", [](SignedRelease& r) { r.notes = std::string(3001, 'x'); }, "更新内容が長すぎます"},
      {"short hash", [](SignedRelease& r) { r.packageSHA256.pop_back(); }, "SHA-256形式が不正です"},
      {"non-hex hash", [](SignedRelease& r) { r.packageSHA256[3] = 'g'; },
       "SHA-256に16進数でない文字があります: 位置3"},
      {"package with port", [](SignedRelease& r) { r.packageURL = "https://dl.example.org:8443/p"; }, kPlain},
      {"other host", [](SignedRelease& r) { r.packageURL = "https://cdn.example.org/p"; },
       "更新ファイルは更新情報と同じ配布元に限定します"},
      {"bad issuedAt", [](SignedRelease& r) { r.issuedAt = "yesterday"; }, "発行日時が不正です"},
      {"bad expiresAt", [](SignedRelease& r) { r.expiresAt = "2024-05-08"; }, "有効期限が不正です"},
      {"notes changed", [](SignedRelease& r) { r.notes += "!"; }, "更新情報のEd25519署名を検証できません"},
      {"signature not base64", [](SignedRelease& r) { r.signature = "***"; },
       "更新情報のEd25519署名を検証できません"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignedRelease r = good;
    c.change(r);
    // Signing again would undo the two signature cases. The others need it, so that their message
    // can come only from the rule they break.
    if (c.name != "notes changed" && c.name != "signature not base64") pub.sign(r);
    EXPECT_EQ(validateRelease(feed, pub.publicKeyBytes(), now, r).message(), c.error);
  }
  // The feed address goes through the same strict rules as the package; this one has no path.
  EXPECT_EQ(validateRelease("https://dl.example.org", pub.publicKeyBytes(), now, good).message(), kUnsafe);
  // A second publisher has its own key, so a release that is otherwise good fails on the
  // signature.
  testing::Publisher other;
  EXPECT_EQ(validateRelease(feed, other.publicKeyBytes(), now, good).message(),
            "更新情報のEd25519署名を検証できません");
  // Upper-case hexadecimal is a valid form here (the download compares it).
  SignedRelease upper = good;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper.packageSHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  pub.sign(upper);
  EXPECT_TRUE(validateRelease(feed, pub.publicKeyBytes(), now, upper).ok());
}

// Each refused case breaks a single bound, since they all share one message. A lifetime is expiry
// minus issue: from -1 h to 719 h is 720 h, exactly 30 days, and passes. An expiry equal to `now`
// is already too late.
TEST_F(ValidateRelease, AcceptsOnlyTheValidityWindow) {
  struct Case {
    std::string name;
    std::chrono::seconds issued, expires;  // relative to now
    bool ok;
  } cases[] = {
      {"issued 23 h ahead", 23h, 48h, true},
      {"issued 25 h ahead", 25h, 48h, false},
      {"expired", -48h, -1s, false},
      {"expires now", -48h, 0s, false},
      {"valid for 30 days", -1h, 30 * 24h - 1h, true},
      {"valid for 31 days", -1h, 31 * 24h - 1h, false},
      {"expires before issued", 2h, 1h, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignedRelease r = good;
    r.issuedAt = formatTimeSeconds(now + c.issued);
    r.expiresAt = formatTimeSeconds(now + c.expires);
    pub.sign(r);
    Error e = validateRelease(feed, pub.publicKeyBytes(), now, r);
    EXPECT_EQ(e.message(), c.ok ? "" : "更新情報が未発行・期限切れ・長すぎる有効期間です");
  }
}

// The signature is checked over the payload rebuilt from the decoded values, not over the bytes
// served, so key order, spacing and the choice of escapes drop out.
TEST_F(ValidateRelease, TheServedFormattingDoesNotMatter) {
  good.notes = "<新機能> & \u2028 \"引用\"";
  pub.sign(good);
  // Keys reordered, white space, escapes written differently, an extra key.
  std::string doc = "{\n  \"signature\": \"" + good.signature + "\",\n  \"extra\": [1, 2],\n" +
                    "  \"notes\": \"\\u003c\\u65b0\\u6a5f\\u80fd> \\u0026 \\u2028 \\\"引用\\\"\",\n" +
                    "  \"packageBytes\": " + std::to_string(good.packageBytes) + ",\n" +
                    "  \"version\": \"0.5.0\", \"packageURL\": \"" + good.packageURL + "\",\n" +
                    "  \"packageSHA256\": \"" + good.packageSHA256 + "\", \"issuedAt\": \"" + good.issuedAt +
                    "\", \"expiresAt\": \"" + good.expiresAt + "\"}";
  auto decoded = decodeSignedRelease(doc);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  // Compared first, so that a decoding error is not mistaken for a bad signature.
  EXPECT_EQ(decoded->notes, good.notes);
  EXPECT_TRUE(validateRelease(feed, pub.publicKeyBytes(), now, *decoded).ok());
  // A number in quotes is refused, not converted.
  EXPECT_FALSE(decodeSignedRelease("{\"packageBytes\": \"7\"}").ok());
}

TEST(FeedSetting, SavesLoadsClearsAndReportsState) {
  const std::string folder = makeUniqueFolder(systemTempDir(), "tov-update-").value();
  // Uses a new writer and reads the files again at each call.
  auto state = [&] {
    JsonWriter w;
    writeUpdaterState(w, folder);
    return w.take();
  };
  EXPECT_EQ(configuredFeed(folder), "");
  EXPECT_EQ(state(), "{" + kCurrentVersion + ",\"feedURL\":\"\",\"configured\":false,\"windowsSupported\":true}");
  ASSERT_TRUE(saveFeed(folder, "https://dl.example.org/feed.json").ok());
  EXPECT_EQ(configuredFeed(folder), "https://dl.example.org/feed.json");
  // Spaces and a bare "<" go in; the state shows the result compacted and with the program's own
  // escapes.
  ASSERT_TRUE(atomicFile(joinPath(folder, "update-result.json"), "{ \"state\": \"ok\", \"message\": \"<done>\" }").ok());
  EXPECT_EQ(state(),
            "{" + kCurrentVersion + ",\"feedURL\":\"https://dl.example.org/feed.json\",\"configured\":true,"
            "\"windowsSupported\":true,\"lastResult\":{\"state\":\"ok\",\"message\":\"\\u003cdone\\u003e\"}}");
  // A broken or oversized result is left out; a broken setting is no setting.
  ASSERT_TRUE(atomicFile(joinPath(folder, "update-result.json"), "{\"state\":").ok());
  EXPECT_EQ(state().find("lastResult"), std::string::npos);
  // 8190 characters and two quotes make 8192 bytes of well-formed JSON, which must still stay out
  // of the state.
  ASSERT_TRUE(atomicFile(joinPath(folder, "update-result.json"), "\"" + std::string(8190, 'x') + "\"").ok());
  EXPECT_EQ(state().find("lastResult"), std::string::npos);
  ASSERT_TRUE(saveFeed(folder, "").ok());
  EXPECT_EQ(configuredFeed(folder), "");
  ASSERT_TRUE(atomicFile(joinPath(folder, "update-feed.json"), "{\"url\": 5}").ok());
  EXPECT_EQ(configuredFeed(folder), "");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tov::update
