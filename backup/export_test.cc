/*
 * Checks that an export equals the imported document plus what was observed since, and that it can
 * be imported again without loss. The tests build small documents with the test helpers, load or
 * import them, append observations to the archive and compare the export text, its members or the
 * archive rebuilt from it. Texts are compared byte for byte where layout matters and through canon
 * where only content does. The clock is pinned where a renewed `exportedAt` is compared.
 */
#include "backup/export.h"

#include "archive/load_archive.h"
#include "archive/read_api.h"
#include "backup/test_archive.h"
#include "core/json_read.h"

namespace tov {
namespace {

using namespace tov::testing;

class ExportTest : public DataFolder {};

// `json` compact, written as the program writes JSON.
std::string canon(std::string_view json) {
  JsonWriter w;
  w.raw(json);
  return w.take();
}

// The members of an export, each compacted.
std::map<std::string, std::string> members(const std::string& exported) {
  // The parsed root holds views into `bytes`, so the buffer is named and lives to the end of the
  // function; the returned map holds strings of its own.
  Bytes bytes(exported);
  auto root = json::parseRawObject(bytes);
  EXPECT_TRUE(root.ok()) << root.error().message();
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : *root) out[k] = canon(v);
  return out;
}

// Pins down the exact layout: root keys are sorted, so `zeta` moves from first to last, while keys
// inside a value keep their order (`b` before `a`), and `<` and `>` come out as unicode escapes.
TEST_F(ExportTest, UnchangedArchiveIsTheDocumentWithItsOverlayReindented) {
  // An unknown member first, unescaped as another writer may leave it.
  ImportResult imported = import(ArchiveDoc()
                                     .set("zeta", verbatim("{\"b\":[1,{}],\"a\":\"<x>\"}"))
                                     .queue(1, "p1")
                                     .set("completed", arr())
                                     .set("records", arr())
                                     .set("exportedAt", "2020-01-01T00:00:00Z")
                                     .character("a", "x")
                                     .str());
  // The metadata file beside the active archive holds another `characters` list; the export must
  // show row `b` from it and no longer row `a` of the document.
  ASSERT_TRUE(atomicFile(activeFile(folder, imported.active, ".metadata.json"),
                         ArchiveDoc().character("b", "花子").str())
                  .ok());
  auto loaded = loadActive(folder);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();

  auto exported = exportArchive(loaded->arc.get());
  ASSERT_TRUE(exported.ok());
  EXPECT_EQ(*exported,
            "{\n"
            "  \"characters\": [\n"
            "    {\n"
            "      \"key\": \"b\",\n"
            "      \"name\": \"花子\"\n"
            "    }\n"
            "  ],\n"
            "  \"completed\": [],\n"
            "  \"exportedAt\": \"2020-01-01T00:00:00Z\",\n"
            "  \"queue\": [\n"
            "    {\n"
            "      \"title\": \"p1\",\n"
            "      \"url\": \"" + transcriptURL(1) + "\"\n"
            "    }\n"
            "  ],\n"
            "  \"records\": [],\n"
            "  \"zeta\": {\n"
            "    \"b\": [\n"
            "      1,\n"
            "      {}\n"
            "    ],\n"
            "    \"a\": \"\\u003cx\\u003e\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(exportArchive(nullptr).error().message(), "未取込");
}

TEST_F(ExportTest, FoldsWhatWasObservedSinceTheImport) {
  const Json docRecord = written(record(3));
  const Json docAudit = written(BranchAuditDelta{.url = transcriptURL(3), .at = "x", .status = "可視分岐0件・未検証"});
  const std::string doc = document(3, {{"completed", arr({transcriptURL(3)})},
                                       {"records", arr({docRecord})},
                                       {"exportedAt", "2020-01-01T00:00:00Z"},
                                       {"branchAudits", arr({docAudit})}});
  // 1714557600 seconds after the epoch is 2024-05-01T10:00:00Z, the value of `fresh` below; `old`
  // is the document's own time, expected where the export must not renew it.
  setClockForTest([] { return TimePoint(std::chrono::seconds(1714557600)); });
  const std::string fresh = Json("2024-05-01T10:00:00Z").str(), old = Json("2020-01-01T00:00:00Z").str();
  const BranchAuditDelta withRecords = branchAudit(3, {1, 2}, {1}, {record(3, "結果1")});
  // An audit that brings no records leaves `records`, `completed` and `exportedAt` alone and only
  // extends `branchAudits`, which is why its case below expects `old`.
  const BranchAuditDelta withoutRecords = branchAudit(3, {1, 2}, {}, {});
  struct Case {
    std::string name;
    std::function<void(Archive&)> observe;
    std::map<std::string, std::string> expected;  // members; "" = absent
  } cases[] = {
      {"collected page",
       [](Archive& arc) { ASSERT_TRUE(applyDelta(arc, transcriptURL(1), {record(1)}, "t").ok()); },
       {{"completed", arr({transcriptURL(3), transcriptURL(1)}).str()},
        {"records", arr({docRecord, written(record(1))}).str()},
        {"exportedAt", fresh},
        {"branchAudits", arr({docAudit}).str()},
        {"textRechecks", ""}}},
      {"branch audit with records",
       [&](Archive& arc) { ASSERT_TRUE(applyBranchAuditDelta(&arc, withRecords).ok()); },
       {{"completed", arr({transcriptURL(3)}).str()},
        {"records", arr({docRecord, written(record(3, "結果1"))}).str()},
        {"exportedAt", fresh},
        {"branchAudits", arr({docAudit, written(withRecords)}).str()}}},
      {"branch audit without records",
       [&](Archive& arc) { ASSERT_TRUE(applyBranchAuditDelta(&arc, withoutRecords).ok()); },
       {{"records", arr({docRecord}).str()},
        {"exportedAt", old},
        {"branchAudits", arr({docAudit, written(withoutRecords)}).str()}}},
      {"text recheck",
       [](Archive& arc) { ASSERT_TRUE(applyTextRecheck(&arc, textRecheck(3)).ok()); },
       {{"records", arr({docRecord}).str()},
        {"exportedAt", fresh},
        {"textRechecks", arr({written(textRecheck(3))}).str()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Loaded anew for each case because `observe` changes the archive in place; a shared one would
    // carry the records of one case into the next.
    auto arc = loadArchive(std::make_shared<const Bytes>(doc));
    ASSERT_TRUE(arc.ok()) << arc.error().message();
    c.observe(**arc);
    auto exported = exportArchive(arc->get());
    ASSERT_TRUE(exported.ok());
    auto got = members(*exported);
    for (const auto& [key, value] : c.expected) {
      if (value.empty()) {
        EXPECT_FALSE(got.count(key)) << key;
      } else {
        // A member missing from the export makes operator[] yield an empty string, which cannot
        // equal the non-empty expected text, so absence fails here too.
        EXPECT_EQ(got[key], value) << key;
      }
    }
    EXPECT_EQ(got["queue"], canon((*arc)->Root.at("queue")));
  }
}

TEST_F(ExportTest, LargeExportArrivesInPiecesAndStopsAtTheFirstSinkError) {
  Json records = arr();
  for (int n = 1; n <= 2500; ++n) {
    Record r = record(n);
    // 2500 texts of 2000 characters make 5,000,000 bytes, more than the 4 MiB (4,194,304 bytes) at
    // which the writer hands over a piece, so the sink is called at least twice.
    r.text = std::string(2000, 'x');
    records.push(written(r));
  }
  auto arc = loadArchive(std::make_shared<const Bytes>(document(2500, {{"records", records}})));
  ASSERT_TRUE(arc.ok()) << arc.error().message();

  std::vector<std::string> pieces;
  ASSERT_TRUE(exportArchive(arc->get(), [&](std::string_view p) {
                pieces.emplace_back(p);
                return Error();
              }).ok());
  EXPECT_GT(pieces.size(), 1u);
  std::string joined;
  for (const auto& p : pieces) joined += p;
  EXPECT_EQ(joined, *exportArchive(arc->get()));

  // The export has more than one piece, so a count of 1 shows that the writer stopped after the
  // error instead of offering the rest.
  int calls = 0;
  Error e = exportArchive(arc->get(), [&](std::string_view) {
    ++calls;
    return Error::msg("disk full");
  });
  EXPECT_EQ(e.message(), "disk full");
  EXPECT_EQ(calls, 1);
}

TEST_F(ExportTest, AViewIsUnchangedByLaterObservations) {
  ImportResult imported = import(document(200, {{"completed", arr({transcriptURL(1)})},
                                                {"records", arr({written(record(1))})}}));
  Archive& arc = *imported.arc;
  collect(arc, imported.active, 2);
  setClockForTest([] { return TimePoint(std::chrono::seconds(1714557600)); });
  // The clock stands still between this export and the view, so both hold the same `exportedAt`
  // and their texts can be compared whole.
  const std::string before = *exportArchive(&arc);
  ExportView view = exportView(imported.arc);
  // Enough appends of every kind that each list moves in memory.
  for (int n = 3; n <= 200; ++n) {
    collect(arc, imported.active, n);
    ASSERT_FALSE(applyBranchAuditDelta(&arc, BranchAuditDelta{.url = transcriptURL(n), .at = "x",
                                                              .status = "可視分岐0件・未検証"}));
  }
  // Moved on by 100 seconds: an export that read the clock while writing, instead of using the
  // time stored in the view, would now differ from `before`.
  setClockForTest([] { return TimePoint(std::chrono::seconds(1714557700)); });
  std::string out;
  ASSERT_FALSE(exportArchive(view, [&](std::string_view piece) {
    out.append(piece);
    return Error();
  }));
  EXPECT_EQ(out, before);
  // Shows that the appends did change the archive, without which the equality above would prove
  // nothing.
  EXPECT_NE(*exportArchive(&arc), before);
}

// Import, collection, branch audits and a recheck, exported and imported
// into a fresh folder: the new archive holds the same pages, records,
// completed set and audits, and unknown keys unchanged.
TEST_F(ExportTest, ExportImportedIntoAFreshFolderReproducesTheArchive) {
  // Page 3 comes with two records and a completed mark, pages 1 and 2 are collected below, and
  // page 4 stays pending, so the counts compared at the end cover done and pending pages alike.
  const std::string doc =
      document(4, {{"completed", arr({transcriptURL(3)})},
                   {"records", arr({compactRecord(3, "表示中"), compactRecord(3, "結果1")})},
                   // Unescaped as another writer may leave it.
                   {"settings", verbatim("{\"z\":[1,{\"y\":null}],\"a\":\"<&>\"}")},
                   {"characters", arr({characterRow("k", "花子")})},
                   {"eventOwners", obj({{transcriptURL(1), arr({"k"})}})}});
  ImportResult first = import(doc);
  collect(*first.arc, first.active, 1);
  collect(*first.arc, first.active, 2);
  for (const BranchAuditDelta& a : {branchAudit(1, {1, 2}, {1, 2}, {record(1, "結果1"), record(1, "結果2")}),
                                    branchAudit(2, {1}, {}, {})}) {
    ASSERT_TRUE(appendBranchDelta(folder, first.active, a).ok());
  }
  ASSERT_TRUE(appendTextRecheck(folder, first.active, textRecheck(1)).ok());
  auto before = loadActive(folder);  // the logs replayed
  ASSERT_TRUE(before.ok()) << before.error().message();
  const Archive& a = *before->arc;
  ASSERT_EQ(a.AddedBranchAudits.size(), 2u);
  ASSERT_EQ(a.AddedTextRechecks.size(), 1u);

  auto exported = exportArchive(&a);
  ASSERT_TRUE(exported.ok());
  std::string fresh = folder + "/fresh";
  ASSERT_TRUE(makeDirs(fresh).ok());
  import(*exported, fresh);
  auto after = loadActive(fresh);
  ASSERT_TRUE(after.ok()) << after.error().message();
  const Archive& b = *after->arc;

  ArchiveCounts ca = archiveCounts(&a), cb = archiveCounts(&b);
  EXPECT_EQ(std::tie(ca.queue, ca.done, ca.pending, ca.records, ca.branchAudits, ca.people),
            std::tie(cb.queue, cb.done, cb.pending, cb.records, cb.branchAudits, cb.people));
  EXPECT_EQ(ca.done, 3);
  EXPECT_EQ(a.Completed, b.Completed);
  for (const Entry& e : a.Entries) EXPECT_EQ(recordBody(a, e.url), recordBody(b, e.url)) << e.url;
  EXPECT_EQ(characterNames(&a), characterNames(&b));
  // The export re-indents and escapes the value, so the raw texts may differ; canon brings both to
  // one form.
  EXPECT_EQ(canon(b.Root.at("settings")), canon(a.Root.at("settings")));
  // What was an added recheck before the export is part of the document's own list after it, hence
  // TextRechecks here and AddedTextRechecks above.
  EXPECT_EQ(b.TextRechecks.size(), 1u);
  EXPECT_EQ(b.LegacyByBranch.size(), 1u);
}

}  // namespace
}  // namespace tov
