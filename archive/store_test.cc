/*
 * Runs the store against real files in temporary folders, mostly as import, then damage or append,
 * then load. The fixture supplies one small document with three queued pages, of which page 3 is
 * already completed, so pages 1 and 2 are free to be collected by log lines. Helpers write raw log
 * text under the name in `active`, which a test must set from an import first. Several tests
 * compare exact messages or their beginnings, so rewording an error in the store or the logs shows
 * up here.
 */
#include "archive/store.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "archive/audit_log.h"
#include "archive/delta_log.h"
#include "archive/read_api.h"
#include "archive/testing/archive_doc.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/text.h"

namespace tov {
namespace {

using testing::arr;
using testing::ArchiveDoc;
using testing::obj;
using testing::transcriptURL;
using testing::verbatim;

// Builds a record applyDelta accepts: it has Japanese text, without which a delta is refused. The
// nested branchCoverage gives the round-trip test more than flat fields to compare.
Record captured(const std::string& u, const std::string& branch = std::string(kBranchInitial)) {
  Record r;
  r.url = u;
  r.jpLines = {"こんにちは、元気ですか"};
  r.branch = branch;
  r.parseVersion = "desktop-test";
  r.branchCoverage = obj({{"status", "x"}, {"n", arr({1, 2})}}).str();
  return r;
}

// A data folder with an imported three-page document.
class StoreTest : public ::testing::Test {
 protected:
  // Also called directly by tests that loop over cases. Each call makes a new unique folder, so
  // damage from one case cannot reach the next.
  void SetUp() override {
    folder = makeUniqueFolder(systemTempDir(), "tov-store-").value();
    doc = ArchiveDoc::empty()
              .queue(1, "one")
              .queue(2, "two")
              .queue(3, "three")
              .completed(3)
              .set("settings", obj({{"keep", true}}))
              .str();
  }

  // The file name has folders in front so that the test can see them cut off: SourceName becomes
  // archive.json.
  ImportResult importDoc() {
    auto r = importBytes(folder, "/some/where/archive.json", std::make_shared<const Bytes>(std::string_view(doc)));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return std::move(r).value();
  }

  // The text brings its own line ends, which lets a test leave one out to imitate a write cut
  // short. `active` must be set before.
  void appendRaw(const std::string& suffix, const std::string& text) {
    ASSERT_TRUE(appendLine(activeFile(folder, active, suffix), text, false).ok());
  }

  std::string deltaLine(int page) {
    return testing::deltaLine(transcriptURL(page), List<Record>{captured(transcriptURL(page))}, "2024-05-01T10:00:00Z");
  }

  // Each item is a file's name and content together, so comparing two results reveals a file
  // added, removed or altered. The list is sorted because readdir promises no order.
  std::vector<std::string> files() {
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n + "=" + *readFile(joinPath(folder, n)));
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string folder;
  std::string doc;
  std::string active;
};

TEST_F(StoreTest, ImportStoresBytesUnchangedAndReloads) {
  ImportResult imported = importDoc();
  active = imported.active;
  EXPECT_EQ(imported.summary.queue, 3u);
  EXPECT_EQ(imported.summary.completed, 1u);
  EXPECT_EQ(imported.summary.sha256, sha256Hex(doc));
  EXPECT_EQ(imported.arc->SourceName, "archive.json");
  EXPECT_EQ(*readFile(joinPath(folder, active + ".json")), doc);
  // Compares the exact bytes of the catalog, so a change of its layout fails here.
  EXPECT_EQ(*readFile(joinPath(folder, "active.json")), "{\"active\":\"" + active + "\"}");
  EXPECT_TRUE(startsWith(active, "snapshot-"));
  EXPECT_TRUE(endsWith(active, "-" + sha256Hex(doc).substr(0, 12)));

  auto loaded = loadActive(folder);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->active, active);
  // A reload knows only the snapshot's file name; the name of the uploaded file lives on in the
  // import's own result and note.
  EXPECT_EQ(loaded->arc->SourceName, active + ".json");
  EXPECT_EQ(loaded->arc->SourceSHA, sha256Hex(doc));
  EXPECT_EQ(loaded->arc->Root.at("settings"), "{\"keep\":true}");

  // The same document again: the time part must differ while the 12 hash digits at the end agree.
  ImportResult again = importDoc();
  EXPECT_NE(again.active, active);
  EXPECT_EQ(again.active.substr(again.active.size() - 12), active.substr(active.size() - 12));
}

TEST_F(StoreTest, FreshFolderHasNoArchiveAndBadCatalogIsRefused) {
  auto loaded = loadActive(folder);
  ASSERT_TRUE(loaded.ok());
  // A fresh folder is a success with a null archive, not an error.
  EXPECT_EQ(loaded->arc, nullptr);
  ASSERT_TRUE(atomicFile(joinPath(folder, "active.json"), testing::catalogText("../x")).ok());
  EXPECT_EQ(loadActive(folder).error().message(), "保存済みsnapshot名が不正です");
}

TEST_F(StoreTest, ReplaysLogsAndReportsBrokenLinesWithoutChangingFiles) {
  active = importDoc().active;
  appendRaw(".ndjson", deltaLine(1));
  appendRaw(".ndjson", deltaLine(2));
  {
    auto loaded = loadActive(folder);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    // Three done: pages 1 and 2 from the log, and page 3 from the document's completed set.
    EXPECT_EQ(archiveCounts(loaded->arc.get()).done, 3);
    EXPECT_EQ(loaded->arc->DeltaRecords.size(), 2u);
  }
  std::string third = deltaLine(3);
  appendRaw(".ndjson", third.substr(0, third.size() / 2));  // cut short, no line end
  auto before = files();
  auto loaded = loadActive(folder);
  ASSERT_FALSE(loaded.ok());
  EXPECT_TRUE(startsWith(loaded.error().message(), "journal 3行が破損: ")) << loaded.error().message();
  // A failed load must not repair or shorten the log.
  EXPECT_EQ(files(), before);
}

TEST_F(StoreTest, LogLineProblemsCarryLineNumbers) {
  // The wanted text tells the stages apart: 破損 for a line that does not decode, 不正 for one that
  // decodes but is refused when applied. In the case with two branch lines the first is refused,
  // so the broken second is not reached. The recheck case expects no line number, since that log
  // is replayed without formats.
  struct Case {
    std::string suffix, content, want;
  } cases[] = {
      {".ndjson", "\n", "journal 1行が破損: "},
      {".ndjson", obj({{"url", transcriptURL(9)}, {"records", arr()}, {"at", "x"}}).str() + "\r\n",
       "journal 1行が不正: deltaのURLまたはレコード数が不正"},
      {".branch.ndjson", "{}\n{", "分岐監査追記ログ 1行が不正: 分岐監査のURL・結果番号・状態が不正です"},
      {".branch.ndjson", obj({{"url", transcriptURL(1)}, {"status", "s"}}).str() + "\n",
       "分岐監査追記ログ 1行が不正: 初期本文の収集済みURLだけ分岐監査できます"},
      {".recheck.ndjson", obj({{"url", transcriptURL(1)}, {"at", "a"}, {"status", "s"}}).str() + "\n",
       "本文再確認のURLが未収集です"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix + " " + c.content);
    SetUp();
    active = importDoc().active;
    appendRaw(c.suffix, c.content);
    auto loaded = loadActive(folder);
    ASSERT_FALSE(loaded.ok());
    // Only the beginning is compared, which leaves the rest of the parser's wording open.
    EXPECT_TRUE(startsWith(loaded.error().message(), c.want)) << loaded.error().message();
  }
}

TEST_F(StoreTest, DeltaRulesAndAppendedLineRoundTrip) {
  ImportResult imported = importDoc();
  active = imported.active;
  Archive& a = *imported.arc;
  List<Record> six;
  // Six records are one too many: the same call with five succeeds further down, and none at all
  // is refused as well.
  for (int i = 0; i < 6; ++i) six.push_back(captured(transcriptURL(1)));
  struct Case {
    std::string url;
    List<Record> records;
    std::string want;
  } cases[] = {
      {transcriptURL(1), six, "deltaのURLまたはレコード数が不正"},
      {transcriptURL(1), {}, "deltaのURLまたはレコード数が不正"},
      {transcriptURL(9), {captured(transcriptURL(9))}, "未登録URLのdelta"},
      {transcriptURL(3), {captured(transcriptURL(3))}, "同一URLが二重収集されています"},
      {transcriptURL(1), {captured(transcriptURL(2))}, "deltaのJP本文が不正"},
      {transcriptURL(1), {Record{.url = transcriptURL(1)}}, "deltaのJP本文が不正"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(applyDelta(a, c.url, c.records, "t").message(), c.want);
  }
  EXPECT_EQ(a.Added.size(), 0u) << "a refused delta changes nothing";

  List<Record> five;
  // The records carry a trailing slash that the delta's URL lacks, and are still accepted as the
  // same page.
  for (int i = 0; i < 5; ++i) five.push_back(captured(transcriptURL(1) + "/"));
  ASSERT_TRUE(appendDelta(folder, active, transcriptURL(1), five, "2024-05-01T10:00:00Z").ok());
  ASSERT_TRUE(applyDelta(a, transcriptURL(1), five, "2024-05-01T10:00:00Z").ok());
  // The slash does not make a new page here either, so this is a second collection of page 1.
  EXPECT_EQ(applyDelta(a, transcriptURL(1) + "/", {captured(transcriptURL(1))}, "t").message(), "同一URLが二重収集されています");
  struct stat st;
  ASSERT_EQ(stat(activeFile(folder, active, ".ndjson").c_str(), &st), 0);
#ifndef _WIN32  // Windows has no modes: files take the rights of their folder
  // Only the owner may read or write the log.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  auto loaded = loadActive(folder);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  ASSERT_EQ(loaded->arc->DeltaRecords.size(), 5u);
  // Equality after the reload shows that the record passes through the log line unaltered, slash
  // included.
  EXPECT_EQ(loaded->arc->DeltaRecords[0], five[0]);
  EXPECT_EQ(archiveCounts(loaded->arc.get()).records, 5);
}

TEST_F(StoreTest, DeepNestingInAnyStoredFileFailsTheLoadWithoutCrashing) {
  // The brackets are balanced, so depth is the only thing wrong: 100000 levels against the limit
  // of 10000 named in the message.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string tooDeep = "JSON構文エラー: 入れ子が深すぎます（10000段まで）";
  struct Case {
    std::string file, content, want;
  } cases[] = {
      {"", ArchiveDoc().set("queue", arr()).set("x", verbatim(deep)).str(), tooDeep},
      {".metadata.json", obj({{"queue", verbatim(deep)}}).str(), "メタデータ補助保存が破損: " + tooDeep},
      {".ndjson", obj({{"url", transcriptURL(1)}, {"x", verbatim(deep)}}).str() + "\n", "journal 1行が破損: " + tooDeep},
      {".branch.ndjson", obj({{"x", verbatim(deep)}}).str() + "\n", "分岐監査追記ログ 1行のJSONが破損: " + tooDeep},
      {".recheck.ndjson", obj({{"x", verbatim(deep)}}).str() + "\n", tooDeep},
      {"active.json", obj({{"x", verbatim(deep)}}).str(), tooDeep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    SetUp();
    active = importDoc().active;
    // An empty file name in a case stands for the snapshot itself; the suffixes name files beside
    // it.
    std::string path = c.file == "active.json" ? joinPath(folder, c.file)
                       : c.file.empty()        ? joinPath(folder, active + ".json")
                                               : activeFile(folder, active, c.file);
    ASSERT_TRUE(atomicFile(path, c.content).ok());
    auto loaded = loadActive(folder);
    ASSERT_FALSE(loaded.ok());
    // The whole message is compared, which also fixes where a prefix appears: the snapshot, the
    // catalog and the recheck log have none.
    EXPECT_EQ(loaded.error().message(), c.want);
  }
}

TEST_F(StoreTest, EmptyCatalogFailsAndNullOverlayIsNoOverlay) {
  active = importDoc().active;
  // A JSON null reads as an overlay without members, so the load goes on with the snapshot alone
  // and keeps its three entries.
  ASSERT_TRUE(atomicFile(activeFile(folder, active, ".metadata.json"), "null").ok());
  auto loaded = loadActive(folder);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_TRUE(loaded->arc->Overlay.empty());
  EXPECT_EQ(loaded->arc->Entries.size(), 3u);

  // An empty catalog is not treated like a missing one: it fails to parse, where a missing file
  // would mean a fresh folder.
  ASSERT_TRUE(atomicFile(joinPath(folder, "active.json"), "").ok());
  auto empty = loadActive(folder);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "JSON構文エラー: 中身がありません（1行1列）");
}

TEST_F(StoreTest, RefusedOrUnactivatedImportLeavesNoFile) {
  auto nested = importBytes(
      folder, "a.json",
      std::make_shared<const Bytes>(
          std::string_view(obj({{"queue", verbatim(std::string(100000, '[') + std::string(100000, ']'))}}).str())));
  ASSERT_FALSE(nested.ok());
  // The refused document was already in a temporary file, which must be gone again along with the
  // snapshot and catalog that were never made.
  EXPECT_EQ(files(), std::vector<std::string>{});

  // active.json cannot be replaced (a folder with content stands in its way):
  // the snapshot renamed in for it is removed again.
  ASSERT_TRUE(makeDirs(joinPath(joinPath(folder, "active.json"), "x")).ok());
  auto r = importBytes(folder, "a.json", std::make_shared<const Bytes>(std::string_view(doc)));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(startsWith(r.error().message(), "rename ")) << r.error().message();
  // Lists bare names instead of calling files(), which reads the content of each entry and cannot
  // do so for the folder standing at active.json.
  std::vector<std::string> left;
  DIR* d = opendir(folder.c_str());
  while (dirent* e = readdir(d)) left.push_back(e->d_name);
  closedir(d);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".", "..", "active.json"}));
}

}  // namespace
}  // namespace tov
