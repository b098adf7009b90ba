// The verified backups routes through the real server: the list, the fixity
// re-check (a backup changed by one byte on disk is damaged, never
// verified) and the restore, which refuses a damaged backup.
#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>

#include "app/testing/studio_fixture.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/text.h"

namespace tov {
namespace {

using testing::Studio;

// Drives the backup routes of a running studio over HTTP and compares the raw JSON answers with
// the files on disk. Each test imports a small document, has the studio save a verified backup
// through save(), and reaches that file with path(). Two of the tests then alter the backup or its
// note directly on disk, so the routes pass only if they read the disk again on each request. The
// answers are searched as text, so the expected fragments depend on the member order and spacing
// of the JSON.
class BackupListRoutesTest : public testing::StudioTest {
 protected:
  // Saves a verified backup; its file name.
  std::string save(Studio& studio) {
    auto res = studio.client().Post("/api/backup/local-save");
    EXPECT_EQ(res->status, 200) << res->body;
    // The search text is 12 characters long, so `at` lands on the first character of the name, and
    // the next quote ends it.
    size_t at = res->body.find("\"filename\":\"") + 12;
    return res->body.substr(at, res->body.find('"', at) - at);
  }
  std::string path(const std::string& name) { return joinPath(joinPath(folder, "verified-backups"), name); }
  // Expects 200 even for a damaged or missing backup, because the route reports such findings in
  // the body and not in the status.
  std::string fixity(Studio& studio, const std::string& body) {
    auto res = studio.postJSON("/api/backups/fixity", body);
    EXPECT_EQ(res->status, 200);
    return res->body;
  }
};

TEST_F(BackupListRoutesTest, ListsRechecksAndRestoresBackups) {
  Studio studio(folder);
  ASSERT_EQ(studio.importDoc(testing::ArchiveDoc::pages(2, "a").str())->status, 200);
  const std::string name = save(studio);
  // Hashed from the file itself, so the comparisons below do not lean on what the note says.
  const std::string sha = sha256Hex(*readFile(path(name)));

  std::string list = studio.client().Get("/api/backups")->body;
  EXPECT_TRUE(contains(list, "\"name\":\"" + name + "\",\"queue\":2,\"recorded\":true,\"recordedBytes\":" +
                                 std::to_string(*fileSize(path(name))) + ",\"recordedSha256\":\"" + sha + "\""))
      << list;
  // A body without a name checks every listed backup, here the single one saved above.
  std::string all = fixity(studio, "{}");
  EXPECT_TRUE(contains(all, "\"checked\":1,")) << all;
  EXPECT_TRUE(contains(all, "\"state\":\"verified\"")) << all;
  EXPECT_TRUE(contains(all, "\"unsound\":0}")) << all;

  auto restored = studio.postJSON("/api/backups/restore", "{\"name\":\"" + name + "\"}");
  ASSERT_EQ(restored->status, 200) << restored->body;
  EXPECT_TRUE(contains(restored->body, "\"sha256\":\"" + sha + "\"")) << restored->body;
  EXPECT_TRUE(contains(studio.client().Get("/api/snapshots")->body, "\"sourceName\":\"" + name + "\""));
}

TEST_F(BackupListRoutesTest, ABackupChangedOnDiskIsDamagedAndNotRestored) {
  Studio studio(folder);
  ASSERT_EQ(studio.importDoc(testing::ArchiveDoc::pages(2, "a").str())->status, 200);
  const std::string name = save(studio);
  std::string bytes = *readFile(path(name));
  // The length stays the same, so comparing sizes would miss the change and only the hash shows
  // it.
  bytes[bytes.find("a1")] = 'c';  // one byte: still a document the loader takes
  ASSERT_TRUE(atomicFile(path(name), bytes).ok());
  std::string active;
  {
    // Released before the requests below, whose handlers lock the same mutex.
    std::shared_lock lock(studio.server.mu);
    active = studio.server.active;
  }

  std::string checked = fixity(studio, "{\"name\":\"" + name + "\"}");
  EXPECT_TRUE(contains(checked, "\"message\":\"破損：SHA-256が保存時の記録と一致しません。")) << checked;
  EXPECT_TRUE(contains(checked, "\"state\":\"damaged\"")) << checked;
  EXPECT_FALSE(contains(checked, "verified\"")) << checked;
  EXPECT_TRUE(contains(checked, "\"unsound\":1}")) << checked;

  auto restored = studio.postJSON("/api/backups/restore", "{\"name\":\"" + name + "\"}");
  EXPECT_EQ(restored->status, 400);
  EXPECT_TRUE(contains(restored->body, "は破損しています（SHA-256が保存時の記録と一致しません）。復元しませんでした"))
      << restored->body;
  // The refusal comes before the import starts, so the active archive must be the one noted
  // earlier.
  std::shared_lock lock(studio.server.mu);
  EXPECT_EQ(studio.server.active, active);
}

TEST_F(BackupListRoutesTest, OtherStatesOfACheck) {
  Studio studio(folder);
  ASSERT_EQ(studio.importDoc(testing::ArchiveDoc::pages(1, "a").str())->status, 200);
  const std::string name = save(studio);
  // Drops the last five characters, the length of ".json": x.json gives x.fixity.json.
  const std::string note = path(name.substr(0, name.size() - 5) + ".fixity.json");
  // In order: each case keeps what the cases before it changed.
  struct Case {
    std::string what, body;
    std::function<void()> prepare;
    std::string state, message;
  } cases[] = {
      {"a name outside the folder", "{\"name\":\"../active.json\"}", [] {}, "missing", "バックアップ名が不正です"},
      {"no note to compare with", "{\"name\":\"" + name + "\"}", [&] { ASSERT_TRUE(removeFile(note).ok()); },
       "unrecorded", "照合値の記録なし："},
      {"cut short", "{\"name\":\"" + name + "\"}", [&] { ASSERT_TRUE(atomicFile(path(name), "{\"queue\":[").ok()); },
       "damaged", "破損：読込検査に失敗しました（JSON読み込み失敗: JSON構文エラー: "},
      {"gone", "{\"name\":\"" + name + "\"}", [&] { ASSERT_TRUE(removeFile(path(name)).ok()); }, "missing",
       "ファイルが見つかりません"},
  };
  // The note removed by the second case stays gone, so the cut file is found damaged by the
  // loading check and not by its hash.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    std::string checked = fixity(studio, c.body);
    // No closing quote follows the message, so a case may give only its beginning; the state must
    // match in full.
    EXPECT_TRUE(contains(checked, "\"message\":\"" + c.message)) << checked;
    EXPECT_TRUE(contains(checked, "\"state\":\"" + c.state + "\"")) << checked;
  }
}

}  // namespace
}  // namespace tov
