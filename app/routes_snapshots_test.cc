// The snapshots routes through the real server: the list of what imports
// left, and the switch back, which refuses a missing or changed snapshot and
// keeps the active one.
#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>

#include "app/testing/studio_fixture.h"
#include "archive/delta_log.h"
#include "archive/record.h"
#include "core/files.h"
#include "core/text.h"

namespace tov {
namespace {

using testing::errorBody;
using testing::Studio;

// Imports two documents into a running server, then lists the snapshots and moves between them
// over HTTP. importAs leaves its import as the active snapshot and hands back the name, which the
// other helpers turn into a switch request or into the path of a file to read, damage or remove.
// After a switch or a refusal, active.json and the stats answer show which snapshot is in force.
// Where a test touches the server's own state it takes server.mu, since request handlers use that
// state too.
class SnapshotRoutesTest : public testing::StudioTest {
 protected:
  // Imports `doc` under `fileName`; the new snapshot's name.
  std::string importAs(Studio& studio, const std::string& doc, const std::string& fileName) {
    // A fatal ASSERT needs a void function, so a failed import is recorded here and the caller
    // carries on.
    EXPECT_EQ(studio.importDoc(doc, "file", fileName)->status, 200);
    // The returned name is copied while the lock is still held.
    std::shared_lock lock(studio.server.mu);
    return studio.server.active;
  }
  std::string stats(Studio& studio) { return studio.client().Get("/api/stats")->body; }
  httplib::Result switchTo(Studio& studio, const std::string& name) {
    return studio.postJSON("/api/snapshots/switch", "{\"name\":\"" + name + "\"}");
  }
  // Covers the snapshot's document alone; the path of its log comes from activeFile with a suffix.
  std::string snapshotPath(const std::string& name) { return joinPath(folder, name + ".json"); }
};

TEST_F(SnapshotRoutesTest, ListsEachImportAndSwitchesWithTheLogsBesideIt) {
  Studio studio(folder);
  const std::string first = importAs(studio, testing::ArchiveDoc::pages(2, "a").str(), "first.json");
  const std::string second = importAs(studio, testing::ArchiveDoc::pages(3, "b").str(), "second.json");
  // A page collected into the first snapshot's log before the second import.
  Record r;
  r.url = testing::transcriptURL(1);
  r.jpLines = {"こんにちは"};
  JsonWriter delta;
  toJson(delta, Delta{r.url, {r}, "2024-05-01T10:00:00Z"});
  // The log holds one JSON object per line, and the closing newline is the extra byte in the
  // logBytes figure expected below.
  ASSERT_TRUE(atomicFile(activeFile(folder, first, ".ndjson"), delta.str() + "\n").ok());

  std::string list = studio.client().Get("/api/snapshots")->body;
  EXPECT_TRUE(startsWith(list, "{\"active\":\"" + second + "\",\"snapshots\":[{\"active\":true")) << list;
  // Searching for the "name" member skips the "active" member at the front, which holds the second
  // name as well.
  EXPECT_LT(list.find("\"name\":\"" + second + "\""), list.find("\"name\":\"" + first + "\"")) << "newest first";
  // The queue of 2 comes from the two imported pages, and the single log file is the delta written
  // above.
  EXPECT_TRUE(contains(list, "\"logBytes\":" + std::to_string(delta.str().size() + 1) + ",\"logFiles\":1,\"name\":\"" +
                                 first + "\",\"present\":true,\"queue\":2,\"recorded\":true"))
      << list;
  EXPECT_TRUE(contains(list, "\"sourceName\":\"first.json\"")) << list;
  EXPECT_TRUE(contains(list, "\"bytes\":" + std::to_string(*fileSize(snapshotPath(first))))) << list;

  // Behind the same guard as every API route: no token, no switch.
  httplib::Client stranger("127.0.0.1", studio.port);
  // The body names a snapshot that exists, so the missing token is what causes the refusal.
  EXPECT_EQ(stranger.Post("/api/snapshots/switch", "{\"name\":\"" + first + "\"}", "application/json")->status, 403);
  EXPECT_EQ(stranger.Get("/api/snapshots")->status, 403);

  auto res = switchTo(studio, first);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_TRUE(contains(res->body, "\"snapshot\":\"" + first + "\"")) << res->body;
  EXPECT_EQ(*readFile(joinPath(folder, "active.json")), "{\"active\":\"" + first + "\"}");
  EXPECT_TRUE(contains(stats(studio), "\"done\":1,")) << "the log came with it";
  EXPECT_TRUE(isRegularFile(snapshotPath(second))) << "nothing is removed";
  // Going back proves that the second file is still usable, not merely present; its three pages
  // give the queue of 3.
  ASSERT_EQ(switchTo(studio, second)->status, 200);
  EXPECT_TRUE(contains(stats(studio), "\"queue\":3,"));
}

TEST_F(SnapshotRoutesTest, RefusedSwitchesKeepTheActiveSnapshot) {
  Studio studio(folder);
  const std::string other = importAs(studio, testing::ArchiveDoc::pages(2, "a").str(), "first.json");
  const std::string active = importAs(studio, testing::ArchiveDoc::pages(3, "b").str(), "second.json");
  // Kept in memory because the cases below damage and remove the file, and the last one needs it
  // back whole.
  const std::string original = *readFile(snapshotPath(other));
  const std::string catalog = *readFile(joinPath(folder, "active.json"));
  auto changed = [&](std::string bytes) {
    // Captures the name and the bytes by value, as the closure runs later in the loop, after the
    // argument passed to changed is gone.
    return [this, other, bytes] { ASSERT_TRUE(atomicFile(snapshotPath(other), bytes).ok()); };
  };
  std::string oneByte = original;
  // "a1" becomes "c1" at the same length, so neither the size nor the JSON syntax gives the change
  // away and the hash has to.
  oneByte[oneByte.find("a1")] = 'c';  // still a valid document, with another title
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string body;
    int status;
    std::string message;  // the start of the error
  } cases[] = {
      {"no name", [] {}, "{}", 400, "切り替えるスナップショットを指定してください"},
      {"not a snapshot's name", [] {}, "{\"name\":\"../active\"}", 400, "スナップショット名が不正です"},
      {"the active one", [] {}, "{\"name\":\"" + active + "\"}", 400, "このスナップショットは既に使用中です"},
      {"one byte changed", changed(oneByte), "{\"name\":\"" + other + "\"}", 400,
       "スナップショット「" + other + "」のファイルが取込時から変わっています（SHA-256が一致しません）"},
      {"not JSON any more", changed(original.substr(0, original.size() / 2)), "{\"name\":\"" + other + "\"}", 400,
       "スナップショット「" + other + "」は読み込めません（破損しています）: JSON構文エラー: "},
      {"file gone", [&] { ASSERT_TRUE(removeFile(snapshotPath(other)).ok()); }, "{\"name\":\"" + other + "\"}", 404,
       "スナップショット「" + other + "」のファイルが見つかりません"},
      {"a task runs",
       [&] {
         // The intact document goes back first, so the running task is the one reason left to
         // refuse. The lock ends with the closure, before the request needs it.
         ASSERT_TRUE(atomicFile(snapshotPath(other), original).ok());
         std::unique_lock lock(studio.server.mu);
         studio.server.run.Running = true;
       },
       "{\"name\":\"" + other + "\"}", 409, "収集・資料走査・終了中はスナップショットを切り替えられません"},
  };
  // The cases share one file and run in order. The running flag is not cleared again, so its case
  // has to stay last.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    auto res = studio.postJSON("/api/snapshots/switch", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // Compares a prefix, because the JSON syntax error goes on with details after the fixed text.
    EXPECT_TRUE(startsWith(res->body, "{\"error\":\"" + c.message)) << res->body;
    EXPECT_EQ(*readFile(joinPath(folder, "active.json")), catalog);
    // The active document has three pages and the other has two, so a switch that slipped through
    // would show as a queue of 2.
    EXPECT_TRUE(contains(stats(studio), "\"queue\":3,"));
  }
}

}  // namespace
}  // namespace tov
