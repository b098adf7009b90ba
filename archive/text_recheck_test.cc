/*
 * Tests recheck audits from the pure helpers up to the stored log. The first tests check hashing,
 * choice comparison, JSON output and which record serves as a page's baseline, with the archive
 * built by `sample` in memory. The fixture tests add a temporary folder and check that a refused
 * audit leaves neither a log file nor an entry in the archive, that an accepted one becomes a log
 * line, and that a log line breaking the same rule stops the next load. Pages are told apart by
 * number, and each sample page stands for one combination of collected state and branch label.
 */
#include "archive/text_recheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "archive/audit_log.h"
#include "archive/delta_log.h"
#include "archive/load_archive.h"
#include "archive/read_api.h"
#include "archive/store.h"
#include "archive/testing/archive_doc.h"
#include "core/files.h"
#include "core/hash.h"

namespace tov {
namespace {

namespace fs = std::filesystem;

using testing::arr;
using testing::ArchiveDoc;
using testing::obj;
using testing::transcriptURL;

// The leading dialogue utterance is there to be ignored: counts and positions must come from the
// choice utterances alone.
Record withChoices(std::vector<std::string> choices) {
  Record r;
  r.utterances.push_back({"dialogue", "話者", "こんにちは", ""});
  for (auto& c : choices) r.utterances.push_back({"choice", std::nullopt, c, ""});
  return r;
}

// Hashes, line counts and the note stay at their defaults, since validation looks only at the URL,
// time, status and observed record.
TextRecheckAudit audit(const std::string& u, const std::string& at, const std::string& status,
                       std::optional<Record> observed = std::nullopt) {
  TextRecheckAudit a;
  a.url = u;
  a.at = at;
  a.status = status;
  a.observed = std::move(observed);
  return a;
}

Record observedAt(const std::string& u, List<std::string> lines) {
  Record r;
  r.url = u;
  r.jpLines = std::move(lines);
  return r;
}

// A document record with only these members.
testing::Json docRecord(int page, const std::string& branch, const std::string& line) {
  return obj({{"url", transcriptURL(page)}, {"branch", branch}, {"jpLines", arr({line})}});
}

// Pages 1-6 queued; 1-4 collected. Page 1: a branch record, then an initial
// one; page 2: only a branch record; page 3: a branch record and a collected
// record; page 4: "初期表示"; page 5: the empty branch, not collected.
std::shared_ptr<Archive> sample() {
  std::string doc = ArchiveDoc::pages(6, "t", /*numbered=*/false)
                        .completed(1)
                        .completed(transcriptURL(2) + "/")
                        .completed(4)
                        .record(docRecord(1, "結果1", "一の結果"))
                        .record(docRecord(1, "表示中", "一の初期"))
                        .record(docRecord(2, "結果1", "二の結果"))
                        .record(docRecord(3, "結果2", "三の結果"))
                        .record(docRecord(4, "初期表示", "四の初期"))
                        .record(docRecord(5, "", "五の初期"))
                        .str();
  auto arc = loadArchive(std::make_shared<const Bytes>(std::string_view(doc)));
  EXPECT_TRUE(arc.ok()) << arc.error().message();
  // Page 3 is not marked completed in the document; it becomes collected through this delta. The
  // record's URL has a trailing slash and the delta's has none, so the lookups below also cover
  // the two spellings of one page.
  Record r;
  r.url = transcriptURL(3) + "/";
  r.jpLines = {"三の収集"};
  EXPECT_TRUE(applyDelta(**arc, transcriptURL(3), {r}, "t").ok());
  return *arc;
}

TEST(TextRecheckTest, JpHashJoinsLinesWithLineFeeds) {
  // The well-known SHA-256 digest of "abc" is written out, so this check does not depend on the
  // project's own sha256Hex as the two below do.
  EXPECT_EQ(jpHash({"abc"}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(jpHash({"a", "b"}), sha256Hex("a\nb"));
  EXPECT_EQ(jpHash({}), sha256Hex(""));
}

TEST(TextRecheckTest, ChoicesComparedByPosition) {
  ChoiceComparison c = compareChoiceRecords(withChoices({"A", "B"}), withChoices({"A", "C", "D"}));
  EXPECT_EQ(c.baselineChoices, 2);
  EXPECT_EQ(c.observedChoices, 3);
  // Position 1 is equal and yields nothing; position 2 differs; position 3 exists only in the
  // observed record, so its previous text is empty.
  EXPECT_EQ(c.changes, (List<ChoiceChange>{{2, "B", "C"}, {3, "", "D"}}));
  ChoiceComparison shorter = compareChoiceRecords(withChoices({"A", "B"}), withChoices({}));
  EXPECT_EQ(shorter.changes, (List<ChoiceChange>{{1, "A", ""}, {2, "B", ""}}));
  ChoiceComparison same = compareChoiceRecords(withChoices({"A"}), withChoices({"A"}));
  EXPECT_TRUE(same.changes.empty());

  // Zero counts, no changes and no observed record leave their keys out.
  TextRecheckAudit a = audit(transcriptURL(1), "t", "本文一致");
  a.originalHash = a.observedHash = jpHash({"x"});
  a.originalLines = a.observedLines = 1;
  a.note = "n";
  JsonWriter w;
  toJson(w, a);
  // Compared as a whole string, so a changed key order or an optional key written with its default
  // value fails here.
  EXPECT_EQ(w.str(), "{\"url\":\"" + transcriptURL(1) + "\",\"at\":\"t\",\"status\":\"本文一致\",\"originalHash\":\"" +
                         jpHash({"x"}) + "\",\"observedHash\":\"" + jpHash({"x"}) +
                         "\",\"originalLines\":1,\"observedLines\":1,\"note\":\"n\"}");
}

TEST(TextRecheckTest, BaselineAndInitialRecord) {
  auto arc = sample();
  struct Case {
    int page;
    std::string baselineLine;  // empty: no baseline
    bool initial;
  } cases[] = {
      {1, "一の初期", true},   // the initial record wins over an earlier branch record
      {2, "二の結果", false},  // only a branch record: baseline, but not an initial display
      {3, "三の収集", true},   // a collected record before a document branch record
      {4, "四の初期", true},   // "初期表示" counts as the initial display
      {5, "五の初期", true},   // so does the empty branch
      {6, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    auto b = baselineRecord(arc.get(), transcriptURL(c.page));
    // Page 6 has no record at all, so the missing baseline is turned into an empty string to match
    // its table row.
    EXPECT_EQ(b ? b->jpLines[0] : "", c.baselineLine);
    EXPECT_EQ(hasInitialRecord(arc.get(), transcriptURL(c.page)), c.initial);
  }
  // A null archive is a permitted argument and means that nothing is found.
  EXPECT_FALSE(baselineRecord(nullptr, transcriptURL(1)));
  EXPECT_FALSE(hasInitialRecord(nullptr, transcriptURL(1)));
}

// Each test gets its own new folder, removed afterwards, so no log from one test can be seen by
// another.
class TextRecheckStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = makeUniqueFolder(systemTempDir(), "tov-recheck-").value();
  }
  void TearDown() override { fs::remove_all(folder); }
  // An unreadable or absent log gives "(none)", which keeps it distinct from a log that exists but
  // is empty.
  std::string log(const std::string& suffix) {
    auto text = readFile(activeFile(folder, "snapshot-x", suffix));
    return text.ok() ? *text : "(none)";
  }
  std::string folder;
};

// The first case is a well-formed audit for a page that was not collected. The others are
// malformed, four of them on collected page 2, so that only the named defect can cause the
// refusal. The foreign host case expects the malformed message rather than the uncollected one,
// which fixes the order of the two checks.
TEST_F(TextRecheckStoreTest, RefusedAuditsNeverReachTheLog) {
  auto arc = sample();
  struct Case {
    std::string name;
    TextRecheckAudit audit;
    std::string want;
  } cases[] = {
      {"not collected", audit(transcriptURL(6), "t", "本文一致"), "本文再確認のURLが未収集です"},
      {"no time", audit(transcriptURL(2), "", "本文一致"), "本文再確認の記録が不正です"},
      {"no status", audit(transcriptURL(2), "t", ""), "本文再確認の記録が不正です"},
      {"foreign host", audit("https://elsewhere.example/jp/transcript/2", "t", "s"), "本文再確認の記録が不正です"},
      {"observed elsewhere", audit(transcriptURL(2), "t", "s", observedAt(transcriptURL(1), {"x"})),
       "本文再確認の観測本文が不正です"},
      {"observed without lines", audit(transcriptURL(2), "t", "s", observedAt(transcriptURL(2), {})),
       "本文再確認の観測本文が不正です"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(storeTextRecheck(arc.get(), folder, "snapshot-x", c.audit).message(), c.want);
  }
  // Without an archive no page counts as collected, so the message is the same as for page 6.
  EXPECT_EQ(storeTextRecheck(nullptr, folder, "snapshot-x", audit(transcriptURL(2), "t", "本文一致")).message(),
            "本文再確認のURLが未収集です");
  // Page 6 is queued but has no record, so a branch audit of it is refused with a message of its
  // own. The same object is used again at the end with page 2's URL.
  BranchAuditDelta branch;
  branch.url = transcriptURL(6);
  branch.at = "t";
  branch.status = "可視分岐0件・未検証";
  EXPECT_EQ(storeBranchAudit(arc.get(), folder, "snapshot-x", branch).message(),
            "初期本文の収集済みURLだけ分岐監査できます");
  // Refusal has to come before any write: neither log file exists after all these attempts, and
  // the archive in memory has gained no recheck.
  EXPECT_EQ(log(".recheck.ndjson"), "(none)");
  EXPECT_EQ(log(".branch.ndjson"), "(none)");
  EXPECT_TRUE(arc->AddedTextRechecks.empty());

  // An accepted audit is one line of the log and the newest of its page;
  // the record route lists the document's rechecks first.
  TextRecheckAudit ok =
      audit(transcriptURL(2) + "/", "2024-05-01T10:00:00Z", "本文差分・要確認", observedAt(transcriptURL(2), {"観測"}));
  ASSERT_TRUE(storeTextRecheck(arc.get(), folder, "snapshot-x", ok).ok());
  JsonWriter w;
  toJson(w, ok);
  // The log line is exactly the audit's JSON and a line feed, with the URL kept as it was given,
  // trailing slash included.
  EXPECT_EQ(log(".recheck.ndjson"), w.str() + "\n");
  // Added to the document's own list after the other audit was stored, yet it must be listed
  // first: document rechecks come before added ones, whatever the order of the calls.
  arc->TextRechecks.push_back(audit(transcriptURL(2), "2024-01-01T00:00:00Z", "本文一致"));
  // The lookup URL has no trailing slash while the stored audit's has one; both audits must still
  // be found.
  auto listed = textRechecksForURL(arc.get(), transcriptURL(2));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed.back(), ok);
  std::string body = recordBody(*arc, transcriptURL(2));
  EXPECT_LT(body.find("2024-01-01T00:00:00Z"), body.find("2024-05-01T10:00:00Z"));
  // Now that the URL is page 2's, the branch audit refused above is accepted, and it is the only
  // one the archive holds.
  branch.url = transcriptURL(2);
  ASSERT_TRUE(storeBranchAudit(arc.get(), folder, "snapshot-x", branch).ok());
  EXPECT_EQ(arc->AddedBranchAudits.size(), 1u);
}

// A valid recheck is stored and reloaded first, to show that the log itself loads. Then a line
// that storing would have refused is put into the log, and the load must fail without altering any
// file.
TEST_F(TextRecheckStoreTest, ALogLineForAnUncollectedPageFailsTheNextLoadAndChangesNothing) {
  std::string doc =
      ArchiveDoc::pages(2, "t", /*numbered=*/false).completed(1).record(docRecord(1, "表示中", "一の初期")).str();
  auto imported = importBytes(folder, "doc.json", std::make_shared<const Bytes>(std::string_view(doc)));
  ASSERT_TRUE(imported.ok()) << imported.error().message();
  // The name of the active snapshot is needed to find its log file again when the bad line is
  // added.
  const std::string active = imported->active;
  ASSERT_TRUE(storeTextRecheck(imported->arc.get(), folder, active, audit(transcriptURL(1), "t", "本文一致")).ok());
  auto reloaded = loadActive(folder);
  ASSERT_TRUE(reloaded.ok()) << reloaded.error().message();
  EXPECT_EQ(reloaded->arc->AddedTextRechecks.size(), 1u);

  // Appends straight to the file, past the check in storeTextRecheck. Page 2 is in the document
  // but not completed, so the line is well formed and only its page is wrong.
  ASSERT_TRUE(appendLine(activeFile(folder, active, ".recheck.ndjson"),
                         testing::textRecheckLine(audit(transcriptURL(2), "t", "本文一致")), false)
                  .ok());
  // Taken after the bad line is written and before the load, so that a difference later can come
  // only from the load.
  std::vector<std::pair<std::string, std::string>> before;
  for (const auto& e : fs::directory_iterator(folder)) before.emplace_back(e.path().string(), *readFile(e.path().string()));
  auto failed = loadActive(folder);
  ASSERT_FALSE(failed.ok());
  // Loading gives the same message as storing does for an uncollected page.
  EXPECT_EQ(failed.error().message(), "本文再確認のURLが未収集です");
  std::vector<std::pair<std::string, std::string>> after;
  for (const auto& e : fs::directory_iterator(folder)) after.emplace_back(e.path().string(), *readFile(e.path().string()));
  // Directory iteration has no specified order, so both lists are sorted by path before they are
  // compared.
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  // Paths and contents are compared together, so a file created, removed, renamed or rewritten by
  // the failed load would show.
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace tov
