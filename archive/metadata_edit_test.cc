#include "archive/metadata_edit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "archive/audit_log.h"
#include "archive/delta_log.h"
#include "archive/load_archive.h"
#include "archive/read_api.h"
#include "archive/store.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/rw_mutex.h"
#include "core/text.h"
#include "core/urls.h"

namespace tov {
namespace {

std::string url(int n) { return sourceOrigin() + "/jp/transcript/" + std::to_string(n); }

Record captured(const std::string& u, const std::string& branch = std::string(kBranchInitial)) {
  Record r;
  r.url = u;
  r.jpLines = {"こんにちは、元気ですか"};
  r.branch = branch;
  r.parseVersion = "desktop-test";
  return r;
}

// A document with every member the loader reads: a duplicate and a
// trailing-slash queue URL, owners with and without names, a legacy branch
// record, a branch audit and a text recheck folded in by an export.
std::string documentText() {
  return "{\"queue\":[{\"title\":\" one  page \",\"url\":\"" + url(1) + "/\"},{\"title\":\"two\",\"url\":\"" + url(2) +
         "\"},{\"title\":\"dup\",\"url\":\"" + url(1) + "\"},{\"title\":\"three\",\"url\":\"" + url(3) +
         "\"},{\"title\":\"four\",\"url\":\"" + url(4) + "\"}]," +
         "\"completed\":[\"" + url(3) + "\",\"" + url(4) + "\"]," +
         "\"records\":[{\"url\":\"" + url(3) + "\",\"jpLines\":[\"あ\"],\"branch\":\"結果1\",\"parseVersion\":\"ext-1\"}," +
         "{\"url\":\"" + url(3) + "\",\"jpLines\":[\"い\"],\"branch\":\"表示中\",\"parseVersion\":\"ext-1\"}]," +
         "\"characters\":[{\"key\":\"a\",\"name\":\"\"},{\"key\":\"b\",\"name\":\"花子\"}]," +
         "\"eventOwners\":{\"" + url(1) + "\":[\"a\",\"b\"],\"" + url(3) + "\":[\"b\"]}," +
         "\"sourceQueue\":[{\"url\":\"" + sourceOrigin() + "/jp/cards\",\"title\":\"一覧\",\"type\":\"support\"}]," +
         "\"branchAudits\":[{\"url\":\"" + url(4) +
         "\",\"at\":\"t\",\"status\":\"可視分岐0件・未検証\",\"expectedOutcomes\":[],\"capturedOutcomes\":[],"
         "\"note\":\"\"}]," +
         "\"textRechecks\":[{\"url\":\"" + url(3) + "\",\"at\":\"t\",\"status\":\"一致\"}]," +
         "\"settings\":{\"keep\":true}}";
}

// The members with their values as the writer writes them: the overlay
// file holds them indented and with its own string escapes.
std::map<std::string, std::string> compacted(const json::RawMap& m) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : m) appendRawJson(out[k], v, /*indent=*/false, 0);
  return out;
}

// Everything observable of an archive, field by field. A reloaded archive
// is named after its snapshot file.
void expectSameArchive(const Archive& a, const Archive& b, bool reloaded = false) {
  if (!reloaded) EXPECT_EQ(a.SourceName, b.SourceName);
  EXPECT_EQ(a.SourceSHA, b.SourceSHA);
  EXPECT_EQ(compacted(a.Root), compacted(b.Root));
  EXPECT_EQ(compacted(a.Overlay), compacted(b.Overlay));
  ASSERT_EQ(a.Queue.size(), b.Queue.size());
  for (size_t i = 0; i < a.Queue.size(); ++i) {
    EXPECT_EQ(a.Queue[i].title, b.Queue[i].title);
    EXPECT_EQ(a.Queue[i].url, b.Queue[i].url);
  }
  EXPECT_EQ(a.Completed, b.Completed);
  EXPECT_EQ(a.CompletedEntries, b.CompletedEntries);
  ASSERT_EQ(a.Entries.size(), b.Entries.size());
  for (size_t i = 0; i < a.Entries.size(); ++i) {
    EXPECT_EQ(a.Entries[i].url, b.Entries[i].url);
    EXPECT_EQ(a.Entries[i].title, b.Entries[i].title);
    EXPECT_EQ(a.Entries[i].name, b.Entries[i].name);
    EXPECT_EQ(a.Entries[i].saved, b.Entries[i].saved);
  }
  EXPECT_EQ(a.EntryIndex, b.EntryIndex);
  EXPECT_EQ(a.Records, b.Records);
  EXPECT_EQ(a.RecordURLs, b.RecordURLs);
  EXPECT_EQ(a.DeltaRecords, b.DeltaRecords);
  EXPECT_EQ(a.BranchRecords, b.BranchRecords);
  EXPECT_EQ(a.BranchAudits, b.BranchAudits);
  EXPECT_EQ(a.AddedBranchAudits, b.AddedBranchAudits);
  EXPECT_EQ(a.TextRechecks, b.TextRechecks);
  EXPECT_EQ(a.AddedTextRechecks, b.AddedTextRechecks);
  EXPECT_EQ(a.LegacyByBranch, b.LegacyByBranch);
  ASSERT_EQ(a.Added.size(), b.Added.size());
  for (size_t i = 0; i < a.Added.size(); ++i) {
    EXPECT_EQ(a.Added[i].url, b.Added[i].url);
    EXPECT_EQ(a.Added[i].records, b.Added[i].records);
  }
  EXPECT_EQ(a.Names, b.Names);
  EXPECT_EQ(a.People, b.People);
  EXPECT_EQ(a.Owners(), b.Owners());
  EXPECT_EQ(a.SourceEvents(), b.SourceEvents());
}

// The slow way: the whole combined document encoded and loaded again.
Result<std::shared_ptr<Archive>> fullReload(const Archive& old, const json::RawMap& overlay) {
  TOV_ASSIGN_OR_RETURN(json::RawMap root, combineMetadata(old.Root, overlay));
  JsonWriter w;
  w.beginObject();
  for (const auto& [k, v] : root) w.key(k).raw(v);
  w.endObject();
  TOV_ASSIGN_OR_RETURN(auto arc, loadArchive(std::make_shared<const Bytes>(std::string_view(w.str()))));
  arc->Overlay = overlay;
  TOV_RETURN_IF_ERROR(replayCurrent(old, *arc));
  return arc;
}

class MetadataEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TearDown();
    folder = makeUniqueFolder(systemTempDir(), "tov-overlay-").value();
    doc = documentText();
    auto imported = importBytes(folder, "archive.json", std::make_shared<const Bytes>(std::string_view(doc)));
    ASSERT_TRUE(imported.ok()) << imported.error().message();
    arc = imported->arc;
    active = imported->active;
  }

  // Observations since the import: logged, then loaded with the snapshot.
  void observe() {
    List<Record> page1{captured(url(1))};
    ASSERT_TRUE(appendDelta(folder, active, url(1), page1, "t1").ok());
    BranchAuditDelta audit{url(1), "t2", "s", {1, 2}, {1}, "", {captured(url(1), "結果1")}};
    ASSERT_TRUE(appendBranchDelta(folder, active, audit).ok());
    TextRecheckAudit recheck{.url = url(1), .at = "t3", .status = "一致"};
    ASSERT_TRUE(appendTextRecheck(folder, active, recheck).ok());
    auto loaded = loadActive(folder);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    arc = loaded->arc;
    ASSERT_EQ(arc->Added.size(), 1u);
  }

  void TearDown() override {
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }

  Error edit(const MetadataEditFn& fn) { return metadataEdit(ArchiveSlot{folder, active, arc}, fn); }
  std::string overlayPath() { return activeFile(folder, active, ".metadata.json"); }

  std::string folder, doc, active;
  std::shared_ptr<Archive> arc;
};

TEST_F(MetadataEditTest, EditGivesTheArchiveAndErrorsOfAFullReload) {
  std::string pages = "[{\"url\":\"" + sourceOrigin() + "/jp/events\",\"title\":\"x\",\"type\":\"event\"}]";
  std::string longerQueue = "[{\"title\":\"new\",\"url\":\"" + url(9) + "\"},{\"title\":\"one\",\"url\":\"" + url(1) +
                            "\"},{\"title\":\"two\",\"url\":\"" + url(2) + "\"}]";
  std::string owners = "{\"" + url(9) + "\":[\"c\"],\"" + url(2) + "\":[\"c\",\"b\"]}";
  std::string people = "[{\"key\":\"c\",\"name\":\"太郎\"},{\"key\":\"b\",\"name\":\"\"}]";
  std::string badURL = "[{\"title\":\"x\",\"url\":\"http://elsewhere/jp/transcript/1\"}]";
  std::string noPage1 = "[{\"title\":\"two\",\"url\":\"" + url(2) + "\"}]";
  struct Case {
    const char* name;
    json::RawMap overlay;
    std::string wantError;
    bool shared = false;  // another holder keeps the archive before the edit
  } cases[] = {
      {"source pages only", {{"sourceQueue", pages}, {"sourceEvents", owners}}, ""},
      {"source pages, archive shared", {{"sourceQueue", pages}}, "", true},
      {"queue, owners and characters", {{"queue", longerQueue}, {"eventOwners", owners}, {"characters", people}}, ""},
      {"characters, archive shared", {{"characters", people}}, "", true},
      {"null queue loses the collected page", {{"queue", "null"}}, "未登録URLのdelta"},
      {"queue without the collected page", {{"queue", noPage1}}, "未登録URLのdelta"},
      {"queue of the wrong shape", {{"queue", "{}"}}, "queueが不正です"},
      {"foreign queue URL", {{"queue", badURL}}, "許可されないURL: \"http://elsewhere/jp/transcript/1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    observe();
    auto full = fullReload(*arc, c.overlay);
    EXPECT_EQ(full.error().message(), c.wantError);
    std::shared_ptr<Archive> holder = c.shared ? arc : nullptr;
    std::shared_ptr<Archive> pristine = c.shared ? loadActive(folder)->arc : nullptr;
    Archive* before = arc.get();
    Error err = edit([&](EditableRoot& root) {
      for (const auto& [k, v] : c.overlay) root.set(k, std::string(v));
      return Error();
    });
    EXPECT_EQ(err.message(), c.wantError);
    if (err) {
      EXPECT_EQ(arc.get(), before);
      continue;
    }
    expectSameArchive(**full, *arc);
    if (holder) {
      SCOPED_TRACE("the other holder's archive is intact");
      expectSameArchive(*pristine, *holder, /*reloaded=*/true);
    }
  }
}

TEST_F(MetadataEditTest, StoresOnlyChangedOverlayKeysAndNeverTheSnapshot) {
  std::string sha = sha256Hex(doc);
  std::string snapshotPath = joinPath(folder, active + ".json");
  const std::string before(arc->Root.at("settings"));
  ASSERT_TRUE(edit([&](EditableRoot& root) {
                root.set("sourceQueue", "[{\"url\":\"" + sourceOrigin() + "/jp/x\",\"title\":\"<x>\",\"type\":\"other\"}]");
                root.set("characters", std::string(root.map().at("characters")));  // same bytes
                root.set("settings", "{\"keep\":false}");                          // not an overlay key
                return Error();
              }).ok());
  EXPECT_EQ(*readFile(overlayPath()), "{\n  \"sourceQueue\": [\n    {\n      \"url\": \"" + sourceOrigin() +
                                          "/jp/x\",\n      \"title\": \"\\u003cx\\u003e\",\n      \"type\": \"other\"\n"
                                          "    }\n  ]\n}");
  EXPECT_EQ(arc->Overlay.size(), 1u);
  EXPECT_EQ(arc->Root.at("settings"), before) << "a change outside the overlay set is dropped";
  EXPECT_EQ(*readFile(snapshotPath), doc);
  EXPECT_EQ(sha256Hex(*readFile(snapshotPath)), sha);
  EXPECT_EQ(arc->SourceSHA, sha);

  // A second edit keeps the first key and adds its own; the reload agrees.
  ASSERT_TRUE(edit([&](EditableRoot& root) {
                root.set("sourceScanHistory", "[]");
                return Error();
              }).ok());
  auto loaded = loadActive(folder);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  expectSameArchive(*loaded->arc, *arc, /*reloaded=*/true);
  EXPECT_EQ(loaded->arc->Overlay.size(), 2u);

  // An edit that changes nothing, and one that fails, leave everything as it was.
  std::string file = *readFile(overlayPath());
  Archive* same = arc.get();
  EXPECT_TRUE(edit([](EditableRoot&) { return Error(); }).ok());
  EXPECT_EQ(edit([](EditableRoot& root) {
              root.set("sourceQueue", "[]");
              return Error::msg("やめます");
            }).message(),
            "やめます");
  EXPECT_EQ(edit([&](EditableRoot& root) {
              root.set("queue", "[{\"title\":\"x\",\"url\":\"" + sourceOrigin() + "/jp/cards\"}]");
              return Error();
            }).message(),
            "許可されないURL: \"" + sourceOrigin() + "/jp/cards\"");
  EXPECT_EQ(arc.get(), same);
  EXPECT_EQ(*readFile(overlayPath()), file);
}

TEST_F(MetadataEditTest, EditKeepsEveryObservationSinceTheLoad) {
  observe();
  ArchiveCounts counts = archiveCounts(arc.get());
  ASSERT_EQ(counts.branchAudits, 2);
  ASSERT_TRUE(edit([&](EditableRoot& root) {
                root.set("characters", "[{\"key\":\"b\",\"name\":\"花子\"},{\"key\":\"c\",\"name\":\"次郎\"}]");
                return Error();
              }).ok());
  ArchiveCounts after = archiveCounts(arc.get());
  EXPECT_EQ(after.records, counts.records);
  EXPECT_EQ(after.branchAudits, counts.branchAudits);
  EXPECT_EQ(after.done, counts.done);
  EXPECT_EQ(after.people, 2);
  EXPECT_EQ(arc->BranchRecords.size(), 1u);
  EXPECT_EQ(arc->AddedTextRechecks.size(), 1u);
  EXPECT_EQ(arc->entry(url(1))->name, "花子");
  auto loaded = loadActive(folder);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  expectSameArchive(*loaded->arc, *arc, /*reloaded=*/true);
}

// Beside readers: the edit runs while readers can still take the lock; what
// is observed between its two steps is kept, and an archive replaced in
// between gets the edit made again. Each result equals a fresh start-up.
TEST_F(MetadataEditTest, EditBesideReadersKeepsWhatHappenedMeanwhile) {
  RwMutex mu;
  std::string people = "[{\"key\":\"b\",\"name\":\"花子\"},{\"key\":\"c\",\"name\":\"次郎\"}]";
  std::string pages = "[{\"url\":\"" + sourceOrigin() + "/jp/events\",\"title\":\"x\",\"type\":\"event\"}]";
  struct Case {
    const char* name;
    const char* key;
    std::string value;
    bool replace;  // replace the archive in between instead of observing
  } cases[] = {
      {"a key the loader reads", "characters", people, false},
      {"a key only the root holds", "sourceQueue", pages, false},
      {"archive replaced in between", "characters", people, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    int edits = 0, hooks = 0;
    bool readerGotIn = false;
    Error err = metadataEditBesideReaders(
        ArchiveSlot{folder, active, arc}, mu,
        [&](EditableRoot& root) {
          ++edits;
          std::thread reader([&] {
            if (mu.try_lock_shared()) {
              readerGotIn = true;
              mu.unlock_shared();
            }
          });
          reader.join();
          root.set(c.key, c.value);
          return Error();
        },
        [&] {
          if (hooks++) return;
          std::unique_lock lock(mu);
          if (c.replace) {
            arc = loadActive(folder)->arc;
            return;
          }
          // A page collected while the edit was being prepared, applied as
          // start-up reads it back from the log.
          List<Record> page{captured(url(2))};
          ASSERT_TRUE(appendDelta(folder, active, url(2), page, "t9").ok());
          JsonWriter line;
          toJson(line, Delta{url(2), page, "t9"});
          Delta logged;
          json::od::parser parser;
          ASSERT_TRUE(json::parseText(parser, line.str(), [&](json::od::value& v) { return decode(v, &logged); }).ok());
          ASSERT_TRUE(applyDelta(*arc, logged.url, logged.records, logged.at).ok());
        });
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE(readerGotIn);
    EXPECT_EQ(edits, c.replace ? 2 : 1);
    EXPECT_EQ(arc->Added.size(), c.replace ? 0u : 1u);
    EXPECT_EQ(compacted(arc->Overlay).at(c.key), compacted({{c.key, c.value}}).at(c.key));
    auto loaded = loadActive(folder);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    expectSameArchive(*loaded->arc, *arc, /*reloaded=*/true);
  }
}

TEST_F(MetadataEditTest, StartUpRefusesABadStoredOverlay) {
  struct Case {
    std::string file, want;
  } cases[] = {
      {"{\"records\":[]}", "許可しないメタデータ項目 records"},
      {"{\"queue\":", "メタデータ補助保存が破損: "},
      {"{\"queue\":{}}", "queueが不正です"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(atomicFile(overlayPath(), c.file).ok());
    auto loaded = loadActive(folder);
    ASSERT_FALSE(loaded.ok());
    EXPECT_TRUE(startsWith(loaded.error().message(), c.want)) << loaded.error().message();
  }
}

}  // namespace
}  // namespace tov
