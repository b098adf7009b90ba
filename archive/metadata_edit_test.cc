/*
 * Checks metadata edits against an independent yardstick: each result must equal an archive loaded
 * from scratch, either from the combined document or from the files in the folder. The fixture
 * imports a small document into a temporary folder and holds the archive, its folder and its
 * active name, to which the edits get references, so a successful edit swaps the fixture's own
 * archive. Tests then compare contents, object identity and file text, which shows both what an
 * edit changed and what it left alone. The same pattern covers edits made while readers hold the
 * lock and start-up with a bad overlay file.
 */
#include "archive/metadata_edit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "archive/audit_log.h"
#include "archive/delta_log.h"
#include "archive/load_archive.h"
#include "archive/read_api.h"
#include "archive/store.h"
#include "archive/testing/archive_doc.h"
#include "archive/testing/same_archive.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/rw_mutex.h"
#include "core/text.h"

namespace tov {
namespace {

using testing::arr;
using testing::ArchiveDoc;
using testing::characterRow;
using testing::compacted;
using testing::expectSameArchive;
using testing::item;
using testing::obj;
using testing::sourcePageRow;
using testing::sourceURL;
using testing::transcriptURL;

// Every captured record has the same single line and version, so two of them differ only in page
// and branch.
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
  // A record as the extension writes it: only these members.
  auto extensionRecord = [](int page, const char* line, const char* branch) {
    return obj({{"url", transcriptURL(page)}, {"jpLines", arr({line})}, {"branch", branch}, {"parseVersion", "ext-1"}});
  };
  // The queue has five rows but four pages: rows 1 and 3 both mean page 1, once with a trailing
  // slash. The tests lean on other details too: "a" has no name while "b" has one, page 1 belongs
  // to both, and `settings` is a root key outside the overlay set.
  return ArchiveDoc()
      .queue(" one  page ", transcriptURL(1) + "/")
      .queue(2, "two")
      .queue(1, "dup")
      .queue(3, "three")
      .queue(4, "four")
      .completed(3)
      .completed(4)
      .record(extensionRecord(3, "あ", "結果1"))
      .record(extensionRecord(3, "い", "表示中"))
      .character("a", "")
      .character("b", "花子")
      .owners(transcriptURL(1), {"a", "b"})
      .owners(transcriptURL(3), {"b"})
      .sourcePage(sourceURL("/jp/cards"), "一覧", "support")
      .add("branchAudits", obj({{"url", transcriptURL(4)},
                                {"at", "t"},
                                {"status", "可視分岐0件・未検証"},
                                {"expectedOutcomes", arr()},
                                {"capturedOutcomes", arr()},
                                {"note", ""}}))
      .add("textRechecks", obj({{"url", transcriptURL(3)}, {"at", "t"}, {"status", "一致"}}))
      .set("settings", obj({{"keep", true}}))
      .str();
}

// The document's queue as it stands, then more: a new page, a page queued
// again under another spelling, and `more`.
std::string queueAppended(testing::Json more) {
  // These five rows must repeat the queue of documentText exactly, odd spaces and order included.
  // If the two drift apart, the cases named "queue appended" no longer test a queue that merely
  // grew at its end.
  testing::Json q = arr({item(" one  page ", transcriptURL(1) + "/"), item("two", transcriptURL(2)), item("dup", transcriptURL(1)),
                item("three", transcriptURL(3)), item("four", transcriptURL(4))});
  q.push(item("new", transcriptURL(9)));
  q.push(item("again", transcriptURL(2) + "/"));
  q.push(std::move(more));
  return q.str();
}

// The slow way: the whole combined document encoded and loaded again.
Result<std::shared_ptr<Archive>> fullReload(const Archive& old, const json::RawMap& overlay) {
  // Overlay values win over the root's here, before anything is encoded, so a refused overlay key
  // already ends the reload.
  TOV_ASSIGN_OR_RETURN(json::RawMap root, combineMetadata(old.Root, overlay));
  JsonWriter w;
  w.beginObject();
  // The values are already JSON text and go in raw; writing them as strings would quote them.
  for (const auto& [k, v] : root) w.key(k).raw(v);
  w.endObject();
  TOV_ASSIGN_OR_RETURN(auto arc, loadArchive(std::make_shared<const Bytes>(std::string_view(w.str()))));
  // The loader was given one merged document and cannot tell which keys came from an overlay, so
  // the overlay is put in by hand.
  arc->Overlay = overlay;
  // This comes last because a delta can only be applied to a page the new queue still holds. With
  // a queue of page 2 alone, the load passes and the delta of page 1 fails here.
  TOV_RETURN_IF_ERROR(replayCurrent(old, *arc));
  return arc;
}

// Owns one temporary folder per set-up. SetUp may be called again inside a test, which the table
// tests do to give each case a fresh import.
class MetadataEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Removes the folder of an earlier set-up before its name is overwritten; otherwise a test
    // that loops over cases would leave all but the last folder behind.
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
    // All three observations are for page 1. They go only to the logs, and the archive is then
    // loaded again, so it holds them as start-up would.
    List<Record> page1{captured(transcriptURL(1))};
    ASSERT_TRUE(appendDelta(folder, active, transcriptURL(1), page1, "t1").ok());
    BranchAuditDelta audit{transcriptURL(1), "t2", "s", {1, 2}, {1}, "", {captured(transcriptURL(1), "結果1")}};
    ASSERT_TRUE(appendBranchDelta(folder, active, audit).ok());
    TextRecheckAudit recheck{.url = transcriptURL(1), .at = "t3", .status = "一致"};
    ASSERT_TRUE(appendTextRecheck(folder, active, recheck).ok());
    auto loaded = loadActive(folder);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    arc = loaded->arc;
    // One, not three: the branch audit and the text recheck are kept apart from the collection
    // deltas.
    ASSERT_EQ(arc->Added.size(), 1u);
  }

  void TearDown() override {
    // The first call comes from SetUp, before any folder exists.
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }

  // The slot refers to the fixture's members, so after a success `arc` points to the new archive
  // and after a failure to the old one.
  Error edit(const MetadataEditFn& fn) { return metadataEdit(ArchiveSlot{folder, active, arc}, fn); }
  std::string overlayPath() { return activeFile(folder, active, ".metadata.json"); }

  std::string folder, doc, active;
  std::shared_ptr<Archive> arc;
};

TEST_F(MetadataEditTest, EditGivesTheArchiveAndErrorsOfAFullReload) {
  std::string pages = arr({sourcePageRow(sourceURL("/jp/events"), "x", "event")}).str();
  // Page 9 stands in front, so this queue is not the old one with rows added at the end. Page 1
  // stays in, as its observed delta must still find its page.
  std::string longerQueue =
      arr({item("new", transcriptURL(9)), item("one", transcriptURL(1)), item("two", transcriptURL(2))}).str();
  // Page 9 is in no queue of the document. It is queued in the cases that also replace the queue,
  // but stays unknown in "owners only".
  std::string owners = obj({{transcriptURL(9), arr({"c"})}, {transcriptURL(2), arr({"c", "b"})}}).str();
  // Changes the list in three ways at once: "a" goes, "c" comes, and "b" loses its name.
  std::string people = arr({characterRow("c", "太郎"), characterRow("b", "")}).str();
  std::string badURL = arr({item("x", "http://elsewhere/jp/transcript/1")}).str();
  std::string noPage1 = arr({item("two", transcriptURL(2))}).str();
  // "z" owns no page, while the rows of "a" and "b" say the same as before.
  std::string unlistedPerson = arr({characterRow("a", ""), characterRow("b", "花子"), characterRow("z", "三郎")}).str();
  std::string listedNamed = arr({characterRow("a", "一郎"), characterRow("b", "花子")}).str();
  std::string appendedQueue = queueAppended(item("  ten   ", transcriptURL(10)));
  // The foreign URL is the last row, after a valid repeat of the old queue, so a check that
  // stopped at the unchanged rows would miss it.
  std::string appendedBad = queueAppended(item("x", "http://elsewhere/jp/transcript/5"));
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
      {"queue appended, owners and characters",
       {{"queue", appendedQueue}, {"eventOwners", owners}, {"characters", people}},
       ""},
      {"queue appended, archive shared", {{"queue", appendedQueue}}, "", true},
      {"owners only", {{"eventOwners", owners}}, ""},
      {"a person no page lists", {{"characters", unlistedPerson}}, ""},
      {"a listed key gets a name", {{"characters", listedNamed}}, ""},
      {"queue appended with a foreign URL", {{"queue", appendedBad}}, "許可されないURL: \"http://elsewhere/jp/transcript/5\""},
      {"null queue loses the collected page", {{"queue", "null"}}, "未登録URLのdelta"},
      {"queue without the collected page", {{"queue", noPage1}}, "未登録URLのdelta"},
      {"queue of the wrong shape", {{"queue", "{}"}}, "登録URLの一覧（項目「queue」）がないか、形が違います"},
      {"foreign queue URL", {{"queue", badURL}}, "許可されないURL: \"http://elsewhere/jp/transcript/1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    observe();
    // Must run before the edit, which replaces the archive this reload starts from.
    auto full = fullReload(*arc, c.overlay);
    EXPECT_EQ(full.error().message(), c.wantError);
    std::shared_ptr<Archive> holder = c.shared ? arc : nullptr;
    // A separate load to compare the holder's archive with; a second pointer to the same object
    // would change along with it and prove nothing.
    std::shared_ptr<Archive> pristine = c.shared ? loadActive(folder)->arc : nullptr;
    Archive* before = arc.get();
    Error err = edit([&](EditableRoot& root) {
      for (const auto& [k, v] : c.overlay) root.set(k, std::string(v));
      return Error();
    });
    EXPECT_EQ(err.message(), c.wantError);
    if (err) {
      // The full reload gave no archive either, so there is nothing to compare beyond the object
      // still being in place.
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
  // Copied out as a string, because the edit replaces the archive whose root holds the text.
  const std::string before(arc->Root.at("settings"));
  ASSERT_TRUE(edit([&](EditableRoot& root) {
                // The title unescaped, as another writer may leave it: the overlay file escapes it.
                root.set("sourceQueue", arr({obj({{"url", sourceURL("/jp/x")},
                                                  {"title", testing::verbatim("\"<x>\"")},
                                                  {"type", "other"}})})
                                            .str());
                root.set("characters", std::string(root.map().at("characters")));  // same bytes
                root.set("settings", obj({{"keep", false}}).str());                 // not an overlay key
                return Error();
              }).ok());
  EXPECT_EQ(*readFile(overlayPath()), "{\n  \"sourceQueue\": [\n    {\n      \"url\": \"" + sourceURL("/jp/x") +
                                          "\",\n      \"title\": \"\\u003cx\\u003e\",\n      \"type\": \"other\"\n"
                                          "    }\n  ]\n}");
  // Three keys were set but one is stored: `characters` kept its bytes and `settings` is not an
  // overlay key.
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
  // The key is set before the error is returned, so this shows that changes made by a failing edit
  // are thrown away.
  EXPECT_EQ(edit([](EditableRoot& root) {
              root.set("sourceQueue", "[]");
              return Error::msg("やめます");
            }).message(),
            "やめます");
  // Here the edit itself succeeds and the rebuild refuses it: a source page URL is not allowed in
  // the transcript queue.
  EXPECT_EQ(edit([&](EditableRoot& root) {
              root.set("queue", arr({item("x", sourceURL("/jp/cards"))}).str());
              return Error();
            }).message(),
            "許可されないURL: \"" + sourceURL("/jp/cards") + "\"");
  EXPECT_EQ(arc.get(), same);
  EXPECT_EQ(*readFile(overlayPath()), file);
}

TEST_F(MetadataEditTest, EditKeepsEveryObservationSinceTheLoad) {
  observe();
  ArchiveCounts counts = archiveCounts(arc.get());
  // One audit comes from the document (page 4) and one from observe() (page 1).
  ASSERT_EQ(counts.branchAudits, 2);
  ASSERT_TRUE(edit([&](EditableRoot& root) {
                root.set("characters", arr({characterRow("b", "花子"), characterRow("c", "次郎")}).str());
                return Error();
              }).ok());
  ArchiveCounts after = archiveCounts(arc.get());
  EXPECT_EQ(after.records, counts.records);
  EXPECT_EQ(after.branchAudits, counts.branchAudits);
  EXPECT_EQ(after.done, counts.done);
  EXPECT_EQ(after.people, 2);
  EXPECT_EQ(arc->BranchRecords.size(), 1u);
  // The recheck of page 3 that the document brought is not counted, only the one logged since.
  EXPECT_EQ(arc->AddedTextRechecks.size(), 1u);
  EXPECT_EQ(arc->entry(transcriptURL(1))->name, "花子");
  auto loaded = loadActive(folder);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  expectSameArchive(*loaded->arc, *arc, /*reloaded=*/true);
}

// Beside readers: the edit runs while readers can still take the lock; what
// is observed between its two steps is kept, and an archive replaced in
// between gets the edit made again. Each result equals a fresh start-up.
TEST_F(MetadataEditTest, EditBesideReadersKeepsWhatHappenedMeanwhile) {
  RwMutex mu;
  std::string people = arr({characterRow("b", "花子"), characterRow("c", "次郎")}).str();
  std::string pages = arr({sourcePageRow(sourceURL("/jp/events"), "x", "event")}).str();
  struct Case {
    const char* name;
    const char* key;
    std::string value;
    bool replace;  // replace the archive in between instead of observing
  } cases[] = {
      {"a key the loader reads", "characters", people, false},
      {"a key only the root holds", "sourceQueue", pages, false},
      {"the queue appended to", "queue", queueAppended(item("ten", transcriptURL(10))), false},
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
          // The probe needs its own thread, since the editing thread may itself hold the mutex. It
          // tries instead of waiting: if the write lock were held during the edit, waiting would
          // hang at the join.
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
          // Acts only the first time. With a replaced archive the edit is prepared again, and a
          // second replacement would be another miss.
          if (hooks++) return;
          // Can be taken only because no lock is held between the two steps.
          std::unique_lock lock(mu);
          if (c.replace) {
            arc = loadActive(folder)->arc;
            return;
          }
          // A page collected while the edit was being prepared, applied as
          // start-up reads it back from the log.
          List<Record> page{captured(transcriptURL(2))};
          ASSERT_TRUE(appendDelta(folder, active, transcriptURL(2), page, "t9").ok());
          // The delta is encoded and decoded again so that memory gets what a later load reads
          // from the log, not the values built here.
          JsonWriter line;
          toJson(line, Delta{transcriptURL(2), page, "t9"});
          Delta logged;
          json::od::parser parser;
          ASSERT_TRUE(json::parseText(parser, line.str(), [&](json::od::value& v) { return decode(v, &logged); }).ok());
          ASSERT_TRUE(applyDelta(*arc, logged.url, logged.records, logged.at).ok());
        });
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE(readerGotIn);
    // A replaced archive costs a second run of the edit; an observation is just replayed onto the
    // prepared archive.
    EXPECT_EQ(edits, c.replace ? 2 : 1);
    EXPECT_EQ(arc->Added.size(), c.replace ? 0u : 1u);
    // Both sides are compacted, so a difference in white space alone does not count.
    EXPECT_EQ(compacted(arc->Overlay).at(c.key), compacted({{c.key, c.value}}).at(c.key));
    auto loaded = loadActive(folder);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    expectSameArchive(*loaded->arc, *arc, /*reloaded=*/true);
  }
}

// A check that fails under the write lock, right before the edit would be
// put in place, ends it with its error and nothing changed.
TEST_F(MetadataEditTest, EditBesideReadersRefusedAtTheLastStepChangesNothing) {
  RwMutex mu;
  // No edit has been made yet, so the overlay file may not exist; a missing file counts as empty
  // text on both sides.
  std::string overlayBefore = readFile(overlayPath()).ok() ? *readFile(overlayPath()) : "";
  Archive* before = arc.get();
  int checks = 0;
  Error err = metadataEditBesideReaders(
      ArchiveSlot{folder, active, arc}, mu,
      [&](EditableRoot& root) {
        root.set("characters", arr({characterRow("z", "三郎")}).str());
        return Error();
      },
      {},
      [&] {
        ++checks;
        return Error::msg("別の処理が実行中です");
      });
  EXPECT_EQ(err.message(), "別の処理が実行中です");
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(arc.get(), before);
  EXPECT_EQ(readFile(overlayPath()).ok() ? *readFile(overlayPath()) : "", overlayBefore);
  // The refused edit would have left a single row, "z".
  EXPECT_EQ(arc->People, 2);
}

TEST_F(MetadataEditTest, StartUpRefusesABadStoredOverlay) {
  struct Case {
    std::string file, want;
  } cases[] = {
      {obj({{"records", arr()}}).str(), "許可しないメタデータ項目 records"},
      {"{\"queue\":", "メタデータ補助保存が破損: "},
      {obj({{"queue", obj()}}).str(), "登録URLの一覧（項目「queue」）がないか、形が違います"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(atomicFile(overlayPath(), c.file).ok());
    auto loaded = loadActive(folder);
    ASSERT_FALSE(loaded.ok());
    // Only the start is compared, as the message for broken JSON goes on after the colon.
    EXPECT_TRUE(startsWith(loaded.error().message(), c.want)) << loaded.error().message();
  }
}

}  // namespace
}  // namespace tov
