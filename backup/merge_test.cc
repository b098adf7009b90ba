#include "backup/merge.h"

#include <dirent.h>

#include "archive/load_archive.h"
#include "backup/export.h"
#include "backup/test_archive.h"
#include "core/json_read.h"

namespace tov {
namespace {

using namespace tov::testing;

std::string q(const std::string& s) {
  JsonWriter w;
  w.string(s);
  return w.take();
}

std::string canon(std::string_view json) {
  JsonWriter w;
  w.raw(json);
  return w.take();
}

std::string source(int n) { return sourceOrigin() + "/jp/character/" + std::to_string(n); }

std::string recordWithLines(int page, const std::string& branch, List<std::string> lines) {
  Record r = record(page, branch);
  r.jpLines = std::move(lines);
  return recordJson(r);
}

class MergeTest : public DataFolder {
 protected:
  // The import the merge ends with, keeping the new archive.
  ImportFn importer() {
    return [this](std::string_view name, std::shared_ptr<const Bytes> bytes) -> Result<ImportSummary> {
      auto r = importBytes(folder, name, std::move(bytes));
      if (!r.ok()) return r.error();
      merged = r->arc;
      return r->summary;
    };
  }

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

  std::shared_ptr<Archive> merged;
};

TEST_F(MergeTest, RootsGainOnlyWhatIsNewAndReportEveryCollision) {
  const std::string current = document(
      3, {{"completed", "[" + q(url(3)) + "]"},
          {"records", "[" + recordJson(record(3)) + "]"},
          {"characters", "[{\"key\":\"a\",\"name\":\"花子\",\"pageId\":\"10\"},{\"key\":\"b\",\"name\":\"太郎\"}]"},
          {"eventOwners", "{" + q(url(1)) + ":[\"a\"]," + q(url(3)) + ":[\"b\",\"b\"]}"},
          {"sourceQueue", "[{\"url\":" + q(source(10)) + "}]"},
          {"sourceScans", "{" + q(source(10)) + ":{\"scanned\":1}}"},
          {"runHistory", "[{\"a\":1}]"},
          {"settings", "{\"keep\":1}"}});
  std::string incoming =
      "{\"queue\":[{\"title\":\"p3\",\"url\":\"" + url(3) + "/\"},{\"title\":\"p4\",\"url\":\"" + url(4) +
      "\",\"extra\":1},{\"title\":\"p5\",\"url\":\"" + url(5) + "\"}],"
      "\"completed\":[" + q(url(3)) + "," + q(url(4) + "/") + "," + q(url(5)) + "],"
      "\"records\":[" + recordWithLines(3, "表示中", {"別の本文"}) + "," + recordJson(record(4)) + "," +
      recordJson(record(4, "結果1")) + "," + recordWithLines(5, "表示中", List<std::string>::emptyList()) + "],"
      "\"characters\":[{\"key\":\"a\",\"name\":\"別名\",\"pageId\":\"10\"},{\"key\":\"c\",\"name\":\"次郎\",\"pageId\":"
      "\"10\"},{\"key\":\"d\",\"name\":\"三郎\",\"pageId\":\"11\",\"extra\":true},{\"key\":\"b\",\"name\":\"太郎\"}],"
      "\"eventOwners\":{" + q(url(1)) + ":[\"b\",\"a\",\"\"]," + q(url(4)) + ":[\"d\"]},"
      "\"sourceQueue\":[{\"url\":" + q(source(10) + "/") + "},{\"url\":" + q(source(11)) + "},{\"url\":" + q(url(9)) +
      "}],"
      "\"sourceScans\":{" + q(source(10)) + ":{\"scanned\":9}," + q(source(11)) + ":{\"scanned\":2}},"
      "\"runHistory\":[{\"a\": 1},{\"b\":2}],\"identityAutomationHistory\":[],"
      "\"settings\":{\"keep\":2},\"added\":{\"new\":true}}";
  Bytes cur(current), in(incoming);
  auto m = mergeRoots(*json::parseRawObject(cur), *json::parseRawObject(in));
  ASSERT_TRUE(m.ok()) << m.error().message();

  std::map<std::string, std::string> got;
  for (const auto& [k, v] : m->root) got[k] = canon(v);
  std::map<std::string, std::string> want = {
      {"queue", "[{\"title\":\"p1\",\"url\":" + q(url(1)) + "},{\"title\":\"p2\",\"url\":" + q(url(2)) +
                    "},{\"title\":\"p3\",\"url\":" + q(url(3)) + "},{\"title\":\"p4\",\"url\":" + q(url(4)) +
                    ",\"extra\":1},{\"title\":\"p5\",\"url\":" + q(url(5)) + "}]"},
      {"completed", "[" + q(url(3)) + "," + q(url(4)) + "]"},
      {"records", "[" + recordJson(record(3)) + "," + recordJson(record(4)) + "]"},
      {"characters",
       "[{\"key\":\"a\",\"name\":\"花子\",\"pageId\":\"10\"},{\"key\":\"b\",\"name\":\"太郎\"},"
       "{\"key\":\"d\",\"name\":\"三郎\",\"pageId\":\"11\",\"extra\":true}]"},
      {"eventOwners", "{" + q(url(1)) + ":[\"a\",\"b\"]," + q(url(3)) + ":[\"b\",\"b\"]," + q(url(4)) + ":[\"d\"]}"},
      {"sourceQueue", "[{\"url\":" + q(source(10)) + "},{\"url\":" + q(source(11)) + "}]"},
      {"sourceScans", "{" + q(source(10)) + ":{\"scanned\":1}," + q(source(11)) + ":{\"scanned\":2}}"},
      {"runHistory", "[{\"a\":1},{\"b\":2}]"},
      {"settings", "{\"keep\":1}"},
      {"added", "{\"new\":true}"},
  };
  EXPECT_EQ(got, want);

  JsonWriter w;
  toJson(w, m->summary);
  EXPECT_EQ(w.str(),
            "{\"collisionCount\":3,\"completed\":0,\"conflicts\":[\"人物キー競合: a\",\"人物ID競合: 10\","
            "\"本文URL競合（既存本文を保持）: " + url(3) + "\"],\"newCharacters\":1,\"newRecords\":1,"
            "\"newSourcePages\":1,\"newUrls\":2,\"premergeFile\":\"\",\"queue\":0,\"records\":0}");
}

TEST_F(MergeTest, MergingAnArchiveWithItselfAddsNothingButStillMakesASnapshot) {
  const std::string doc =
      document(3, {{"completed", "[" + q(url(1)) + "," + q(url(2)) + "]"},
                   {"records", "[" + recordJson(record(1)) + "," + recordJson(record(1, "結果1")) + "," +
                                   recordJson(record(2)) + "]"}});
  ImportResult first = import(doc);
  collect(*first.arc, first.active, 3);
  setClockForTest([] { return TimePoint(std::chrono::seconds(1714557600)); });
  const std::string before = *exportArchive(first.arc.get());

  auto answer = mergeBytes(folder, first.arc.get(), "again.json", std::make_shared<const Bytes>(doc), importer());
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  ASSERT_TRUE(answer->merge);
  const MergeSummary& s = *answer->merge;
  EXPECT_EQ(std::make_tuple(s.newUrls, s.newCharacters, s.newSourcePages, s.newRecords),
            std::make_tuple(0, 0, 0, 0));
  EXPECT_EQ(s.conflicts, (List<std::string>{"本文URL競合（既存本文を保持）: " + url(1),
                                            "本文URL競合（既存本文を保持）: " + url(1),
                                            "本文URL競合（既存本文を保持）: " + url(2)}));
  EXPECT_EQ(s.collisionCount, 3);
  EXPECT_EQ(s.premergeFile, "premerge-20240501T100000.000000000.json");
  EXPECT_EQ(*readFile(joinPath(folder, s.premergeFile)), before);
  EXPECT_EQ(std::make_tuple(s.queue, s.completed, s.records), std::make_tuple(3, 3, 4));

  auto loaded = loadActive(folder);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_NE(loaded->active, first.active);
  EXPECT_EQ(loaded->arc->Completed, first.arc->Completed);
  EXPECT_EQ(merged->SourceName, "merged-again.json");
}

TEST_F(MergeTest, WithoutAnArchiveTheMergeIsAnImport) {
  const std::string doc = document(2);
  auto answer = mergeBytes(folder, nullptr, "first.json", std::make_shared<const Bytes>(doc), importer());
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_FALSE(answer->merge);
  JsonWriter w;
  toJson(w, *answer);
  EXPECT_EQ(w.str(), "{\"completed\":0,\"queue\":2,\"records\":0,\"sha256\":\"" + merged->SourceSHA +
                         "\",\"snapshot\":\"" + answer->import.snapshot + "\"}");
  EXPECT_EQ(merged->SourceName, "first.json");
}

TEST_F(MergeTest, ARefusedDocumentChangesNothing) {
  ImportResult first = import(document(2));
  auto before = files();
  const std::string foreign = "https://elsewhere.example/jp/transcript/1";
  auto answer = mergeBytes(folder, first.arc.get(), "x.json",
                           std::make_shared<const Bytes>("{\"queue\":[{\"title\":\"t\",\"url\":\"" + foreign +
                                                         "\"}],\"completed\":[],\"records\":[]}"),
                           importer());
  EXPECT_EQ(answer.error().message(), "許可されないURL: \"" + foreign + "\"");
  EXPECT_EQ(files(), before);
}

TEST_F(MergeTest, ConflictsListTheFirstThirtyAndCountAll) {
  std::string records = "[";
  for (int n = 1; n <= 45; ++n) records += (n > 1 ? "," : "") + recordJson(record(n));
  const std::string doc = document(45, {{"records", records + "]"}});
  ImportResult first = import(doc);
  auto answer = mergeBytes(folder, first.arc.get(), "x.json", std::make_shared<const Bytes>(doc), importer());
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->merge->collisionCount, 45);
  ASSERT_EQ(answer->merge->conflicts.size(), 30u);
  EXPECT_EQ(answer->merge->conflicts[29], "本文URL競合（既存本文を保持）: " + url(30));
}

}  // namespace
}  // namespace tov
