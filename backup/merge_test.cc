/*
 * Checks merging at two levels. One test hands two hand-built roots straight to mergeRoots and
 * compares the merged values and the summary; the others import a document into a temporary
 * folder, call mergeBytes and look at the answer, the files and the reloaded archive. State taken
 * for comparison, such as the export or the folder listing, has to be read after the import and
 * before the merge, because a successful merge makes a new active snapshot.
 */
#include "backup/merge.h"

#include <dirent.h>

#include "archive/load_archive.h"
#include "backup/export.h"
#include "backup/test_archive.h"
#include "core/json_read.h"

namespace tov {
namespace {

using namespace tov::testing;

// Passes a merged value through the writer, so that it is compared with the expected `.str()` text
// in the form `raw` gives it.
std::string canon(std::string_view json) {
  JsonWriter w;
  w.raw(json);
  return w.take();
}

// Replaces only the Japanese lines; the utterance keeps the default line. An empty list therefore
// makes a record that counts as having no text although it still has an utterance.
Json recordWithLines(int page, const std::string& branch, List<std::string> lines) {
  Record r = record(page, branch);
  r.jpLines = std::move(lines);
  return written(r);
}

// A registry row with a page id (and any further members).
Json person(const std::string& key, const std::string& name, const std::string& pageId, Json more = obj()) {
  Json row = characterRow(key, name);
  if (!pageId.empty()) row.set("pageId", pageId);
  for (const auto& [k, v] : more.members()) row.set(k, v);
  return row;
}

// A source row with nothing but its URL, since the URL is what decides whether the row is new.
Json sourceRow(const std::string& url) { return obj({{"url", url}}); }
Json scanned(int n) { return obj({{"scanned", n}}); }

class MergeTest : public DataFolder {
 protected:
  // Each entry is "name=content", so comparing two listings catches added, removed, renamed and
  // rewritten files alike. Sorting is needed because readdir promises no order.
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

};

TEST_F(MergeTest, RootsGainOnlyWhatIsNewAndReportEveryCollision) {
  const std::string u1 = transcriptURL(1), u3 = transcriptURL(3), u4 = transcriptURL(4), u5 = transcriptURL(5);
  // The current side holds pages 1 to 3, with text only for page 3. The doubled owner "b" on page
  // 3 is deliberate: the incoming side has no owners for that page, so the list must come through
  // unchanged, duplicate included.
  const std::string current = document(
      3, {{"completed", arr({u3})},
          {"records", arr({written(record(3))})},
          {"characters", arr({person("a", "花子", "10"), person("b", "太郎", "")})},
          {"eventOwners", obj({{u1, arr({"a"})}, {u3, arr({"b", "b"})}})},
          {"sourceQueue", arr({sourceRow(characterURL(10))})},
          {"sourceScans", obj({{characterURL(10), scanned(1)}})},
          {"runHistory", arr({obj({{"a", 1}})})},
          {"settings", obj({{"keep", 1}})}});
  // Several URLs end in "/" to show that they match the form without it: page 3 is not queued
  // twice, and page 4 is completed under its plain URL. Page 5 is queued and marked completed, but
  // its record has no lines, so neither the record nor the mark is taken over.
  std::string incoming =
      ArchiveDoc()
          .queue("p3", u3 + "/")
          .add("queue", obj({{"title", "p4"}, {"url", u4}, {"extra", 1}}))
          .queue("p5", u5)
          .completed(u3)
          .completed(u4 + "/")
          .completed(u5)
          .record(recordWithLines(3, "表示中", {"別の本文"}))
          .record(record(4))
          .record(record(4, "結果1"))
          .record(recordWithLines(5, "表示中", List<std::string>::emptyList()))
          .add("characters", person("a", "別名", "10"))
          .add("characters", person("c", "次郎", "10"))
          .add("characters", person("d", "三郎", "11", obj({{"extra", true}})))
          .add("characters", person("b", "太郎", ""))
          .owners(u1, {"b", "a", ""})
          .owners(u4, {"d"})
          .set("sourceQueue",
               arr({sourceRow(characterURL(10) + "/"), sourceRow(characterURL(11)), sourceRow(transcriptURL(9))}))
          .set("sourceScans", obj({{characterURL(10), scanned(9)}, {characterURL(11), scanned(2)}}))
          // The same history entry spaced differently is not new.
          .set("runHistory", arr({verbatim("{\"a\": 1}"), obj({{"b", 2}})}))
          .set("identityAutomationHistory", arr())
          .set("settings", obj({{"keep", 2}}))
          .set("added", obj({{"new", true}}))
          .str();
  Bytes cur(current), in(incoming);
  auto m = mergeRoots(*json::parseRawObject(cur), *json::parseRawObject(in));
  ASSERT_TRUE(m.ok()) << m.error().message();

  std::map<std::string, std::string> got;
  for (const auto& [k, v] : m->root) got[k] = canon(v);
  // Person "c" is dropped because page id 10 already belongs to "a", while the identical "b"
  // passes silently. Owners of page 1 become a, b: the repeated "a" and the empty name add
  // nothing. The transcript URL in the incoming source queue is not taken, and the empty
  // identityAutomationHistory creates no key.
  std::map<std::string, std::string> want = {
      {"queue", arr({item("p1", u1), item("p2", transcriptURL(2)), item("p3", u3),
                     obj({{"title", "p4"}, {"url", u4}, {"extra", 1}}), item("p5", u5)})
                    .str()},
      {"completed", arr({u3, u4}).str()},
      {"records", arr({written(record(3)), written(record(4))}).str()},
      {"characters",
       arr({person("a", "花子", "10"), person("b", "太郎", ""), person("d", "三郎", "11", obj({{"extra", true}}))}).str()},
      {"eventOwners", obj({{u1, arr({"a", "b"})}, {u3, arr({"b", "b"})}, {u4, arr({"d"})}}).str()},
      {"sourceQueue", arr({sourceRow(characterURL(10)), sourceRow(characterURL(11))}).str()},
      {"sourceScans", obj({{characterURL(10), scanned(1)}, {characterURL(11), scanned(2)}}).str()},
      {"runHistory", arr({obj({{"a", 1}}), obj({{"b", 2}})}).str()},
      {"settings", obj({{"keep", 1}}).str()},
      {"added", obj({{"new", true}}).str()},
  };
  EXPECT_EQ(got, want);

  // Conflicts about people come before those about text. The premerge name and the last three
  // counts are still empty or 0 here, as mergeRoots alone does not fill them.
  JsonWriter w;
  toJson(w, m->summary);
  EXPECT_EQ(w.str(),
            "{\"collisionCount\":3,\"completed\":0,\"conflicts\":[\"人物キー競合: a\",\"人物ID競合: 10\","
            "\"本文URL競合（既存本文を保持）: " + transcriptURL(3) + "\"],\"newCharacters\":1,\"newRecords\":1,"
            "\"newSourcePages\":1,\"newUrls\":2,\"premergeFile\":\"\",\"queue\":0,\"records\":0}");
}

// Page 3 is collected after the import, so the archive holds more than the document merged into
// it, and the merge must not lose that page.
TEST_F(MergeTest, MergingAnArchiveWithItselfAddsNothingButStillMakesASnapshot) {
  const std::string doc =
      document(3, {{"completed", arr({transcriptURL(1), transcriptURL(2)})},
                   {"records", arr({written(record(1)), written(record(1, "結果1")), written(record(2))})}});
  ImportResult first = import(doc);
  collect(*first.arc, first.active, 3);
  // This is 2024-05-01 10:00:00 UTC, which fixes the time in the premerge file name checked below.
  // TearDown restores the clock.
  setClockForTest([] { return TimePoint(std::chrono::seconds(1714557600)); });
  const std::string before = *exportArchive(first.arc.get());

  auto answer = mergeBytes(folder, first.arc.get(), "again.json", std::make_shared<const Bytes>(doc));
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  ASSERT_TRUE(answer->merge);
  const MergeSummary& s = *answer->merge;
  EXPECT_EQ(std::make_tuple(s.newUrls, s.newCharacters, s.newSourcePages, s.newRecords),
            std::make_tuple(0, 0, 0, 0));
  // There is one line for each incoming record, not for each page: page 1 has two records and is
  // listed twice. Page 3 has no record in the document, so it is not reported.
  EXPECT_EQ(s.conflicts, (List<std::string>{"本文URL競合（既存本文を保持）: " + transcriptURL(1),
                                            "本文URL競合（既存本文を保持）: " + transcriptURL(1),
                                            "本文URL競合（既存本文を保持）: " + transcriptURL(2)}));
  EXPECT_EQ(s.collisionCount, 3);
  EXPECT_EQ(s.premergeFile, "premerge-20240501T100000.000000000.json");
  EXPECT_EQ(*readFile(joinPath(folder, s.premergeFile)), before);
  // Two completed pages and three records come from the document; the collected page 3 makes them
  // 3 and 4.
  EXPECT_EQ(std::make_tuple(s.queue, s.completed, s.records), std::make_tuple(3, 3, 4));

  // Reads the folder again, so the new snapshot is checked as stored on disk and not just as
  // returned in the answer.
  auto loaded = loadActive(folder);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_NE(loaded->active, first.active);
  EXPECT_EQ(loaded->arc->Completed, first.arc->Completed);
  EXPECT_EQ(answer->arc->SourceName, "merged-again.json");
}

// With a null archive the `merge` member stays unset, so the answer is written as an import
// summary and the source name lacks the "merged-" prefix.
TEST_F(MergeTest, WithoutAnArchiveTheMergeIsAnImport) {
  const std::string doc = document(2);
  auto answer = mergeBytes(folder, nullptr, "first.json", std::make_shared<const Bytes>(doc));
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_FALSE(answer->merge);
  JsonWriter w;
  toJson(w, *answer);
  EXPECT_EQ(w.str(), "{\"completed\":0,\"queue\":2,\"records\":0,\"sha256\":\"" + answer->arc->SourceSHA +
                         "\",\"snapshot\":\"" + answer->import.snapshot + "\"}");
  EXPECT_EQ(answer->arc->SourceName, "first.json");
}

TEST_F(MergeTest, ARefusedDocumentChangesNothing) {
  ImportResult first = import(document(2));
  auto before = files();
  const std::string foreign = "https://elsewhere.example/jp/transcript/1";
  // The document has its queue, completed and records lists, so the foreign host is what gets it
  // refused.
  auto answer = mergeBytes(folder, first.arc.get(), "x.json",
                           std::make_shared<const Bytes>(ArchiveDoc().queue("t", foreign).set("completed", arr())
                                                             .set("records", arr()).str()));
  EXPECT_EQ(answer.error().message(), "許可されないURL: \"" + foreign + "\"");
  EXPECT_EQ(files(), before);
}

// All 45 records collide, which is 15 more than kListedConflicts. Index 29 being page 30 shows
// that the list keeps the first lines found; the size is asserted first so that this index exists.
TEST_F(MergeTest, ConflictsListTheFirstThirtyAndCountAll) {
  Json records = arr();
  for (int n = 1; n <= 45; ++n) records.push(written(record(n)));
  const std::string doc = document(45, {{"records", records}});
  ImportResult first = import(doc);
  auto answer = mergeBytes(folder, first.arc.get(), "x.json", std::make_shared<const Bytes>(doc));
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->merge->collisionCount, 45);
  ASSERT_EQ(answer->merge->conflicts.size(), 30u);
  EXPECT_EQ(answer->merge->conflicts[29], "本文URL競合（既存本文を保持）: " + transcriptURL(30));
}

}  // namespace
}  // namespace tov
