/*
 * Generates an archive document and a run of changes from one seeded generator, rng_; a seed
 * repeats its run only as long as the draws keep their order. doc writes the queue, the records
 * and past audits as JSON, the apply methods change a loaded archive, and walkChanges chains them
 * and hands the states to a check. Audits and saved records take their lines from legacyLines, so
 * the two differ just where randomBranchAudit or randomTextRecheck alters them.
 */
#include "archive/testing/review_archive.h"

#include <gtest/gtest.h>

#include "archive/audit_log.h"
#include "archive/delta_log.h"
#include "archive/load_archive.h"
#include "archive/metadata_edit.h"
#include "core/files.h"

#include <filesystem>
#include "archive/testing/archive_doc.h"

namespace tov::testing {
namespace {

// randomBranchAudit compares with the first entry to force a full capture, so that entry must stay
// first. The numbers passed to pick must match the lengths of these arrays.
const char* kStatuses[] = {"全分岐を画面切替で機械確認", "抽出差分・要確認", "分岐未検証", "可視分岐0件・未検証",
                           "一部取得・要再確認"};
const char* kNotes[] = {"n", "再確認バッチv0.2.5：可視Outcomeが見つかりません。", "統合再確認v0.3.3：確認",
                        "可視Outcomeが見つかりません。", "結果ボタンが1件のみです。"};
const char* kTextStatuses[] = {"本文一致", "本文差分・要確認", "比較元不足"};
const char* kParsers[] = {"", "desktop-0.2.6-choice", "desktop-0.3.3-combined-choice", "desktop-0.1"};
const char* kTypes[] = {"dialogue", "narration", "choice", "monologue"};

Record record(int page, const std::string& branch, const std::vector<std::string>& lines) {
  Record r;
  r.url = transcriptURL(page);
  r.event = "題" + std::to_string(page);
  r.branch = branch;
  r.parseVersion = "ext-1";
  // The types cycle with the line index: a fifth line is dialogue again. No speaker is set.
  for (size_t i = 0; i < lines.size(); ++i) r.utterances.push_back({kTypes[i % 4], std::nullopt, lines[i], ""});
  r.jpLines = List<std::string>(lines);
  return r;
}

// The lines of a page's legacy record of outcome n, and of its initial display.
std::vector<std::string> legacyLines(int page, int n) {
  // Page 3 with outcome 2 gives 3-2あ and 3-2い, so no two pages or outcomes share a line.
  return {std::to_string(page) + "-" + std::to_string(n) + "あ", std::to_string(page) + "-" + std::to_string(n) + "い"};
}

// Pages 5, 10, 15 and so on start without records, which leaves collectOne something to add.
bool collectedAtFirst(int page) { return page % 5 != 0; }

}  // namespace

ReviewArchive::ReviewArchive(int pages, unsigned seed) : pages_(pages), rng_(seed) {}

std::string ReviewArchive::doc() {
  ArchiveDoc d = ArchiveDoc::empty();
  for (int p = 1; p <= pages_; ++p) {
    d.queue("題" + std::to_string(p), transcriptURL(p));
    if (p % 7 == 0) d.queue("再掲" + std::to_string(p), transcriptURL(p) + "/");
  }
  // Two saved pages that are not queued count for the coverage only.
  for (int p = 1; p <= pages_ + 2; ++p) {
    if (!collectedAtFirst(p)) continue;
    d.completed(p);
    d.record(record(p, "表示中", legacyLines(p, 0)));
    int outcomes = pick(4);
    for (int n = 1; n <= outcomes; ++n) d.record(record(p, "結果" + std::to_string(n), legacyLines(p, n)));
    // The outcomes above run from 1 to at most 3, so 結果0 and 結果13 both fall outside them.
    if (pick(6) == 0) d.record(record(p, pick(2) ? "結果0" : "結果13", legacyLines(p, 9)));
    // 1 + pick(9) is 1 to 9, so one digit after the 0 makes a two-digit day. The year lies before
    // the one the apply methods use.
    if (pick(3) == 0) d.branchAudit(randomBranchAudit(p, "2024-01-0" + std::to_string(1 + pick(9)) + "T00:00:00Z"));
    if (pick(3) == 0) d.textRecheck(randomTextRecheck(p, "2024-01-0" + std::to_string(1 + pick(9)) + "T00:00:00Z"));
  }
  return d.str();
}

BranchAuditDelta ReviewArchive::randomBranchAudit(int page, const std::string& at) {
  BranchAuditDelta a;
  a.url = transcriptURL(page);
  a.at = at;
  a.status = kStatuses[pick(5)];
  a.note = kNotes[pick(5)];
  int expected = pick(4);
  // The first status needs at least one expected outcome, and below it captures all of them. Other
  // statuses capture from none to all: with expected 3, pick(4) gives 0 to 3.
  if (a.status == std::string(kStatuses[0]) && expected == 0) expected = 1;
  for (int n = 1; n <= expected; ++n) a.expectedOutcomes.push_back(n);
  int captured = a.status == std::string(kStatuses[0]) ? expected : pick(expected + 1);
  for (int n = 1; n <= captured; ++n) {
    a.capturedOutcomes.push_back(n);
    std::vector<std::string> lines = legacyLines(page, n);
    // For page 2 and outcome 1, case 0 leaves 2-1あ alone, case 1 gives three lines, and the
    // default keeps both lines as saved.
    switch (pick(3)) {
      case 0: lines.pop_back(); break;      // misses a legacy line
      case 1: lines.push_back("新"); break;  // shows one more
      default: break;
    }
    a.records.push_back(record(page, "結果" + std::to_string(n), lines));
  }
  return a;
}

TextRecheckAudit ReviewArchive::randomTextRecheck(int page, const std::string& at) {
  TextRecheckAudit a;
  a.url = transcriptURL(page);
  a.at = at;
  a.status = kTextStatuses[pick(3)];
  a.parserVersion = kParsers[pick(4)];
  a.originalLines = 2 + pick(3);
  a.observedLines = 1 + pick(4);
  // One value in four leaves observed unset. The line counts above are drawn separately and need
  // not match the lines of the record.
  if (pick(4) != 0) {
    std::vector<std::string> lines = legacyLines(page, 0);
    if (pick(2)) lines.push_back("観測");
    a.observed = record(page, "表示中", lines);
  }
  return a;
}

// Takes the lowest page not in Completed and stops after that one. When all pages are there it
// returns without a change or a failure, so a small archive can run out.
void ReviewArchive::collectOne(Archive& arc) {
  for (int p = 1; p <= pages_; ++p) {
    if (arc.Completed.count(transcriptURL(p))) continue;
    List<Record> records;
    records.push_back(record(p, "表示中", {"集めた" + std::to_string(p)}));
    Error e = applyDelta(arc, transcriptURL(p), records, "2025-01-01T00:00:00Z");
    EXPECT_FALSE(e) << e.message();
    return;
  }
}

// A page saved now, for an audit.
static int collectedPage(const Archive& arc, int pages, std::mt19937& rng) {
  // The range goes up to pages + 2, so the saved pages outside the queue can be audited too. The
  // fallback 1 is a page that doc collects.
  for (int tries = 0; tries < 1000; ++tries) {
    int p = 1 + static_cast<int>(rng() % static_cast<unsigned>(pages + 2));
    if (arc.Completed.count(transcriptURL(p))) return p;
  }
  return 1;
}

void ReviewArchive::branchAuditOne(Archive& arc) {
  int p = collectedPage(arc, pages_, rng_);
  // stamp_ is shared with textRecheckOne, so a call of either takes the next day, starting at 11;
  // the twentieth call wraps back to 10. Later audits can therefore carry an earlier date.
  Error e = applyBranchAuditDelta(&arc, randomBranchAudit(p, "2025-02-" + std::to_string(10 + ++stamp_ % 20)));
  EXPECT_FALSE(e) << e.message();
}

void ReviewArchive::textRecheckOne(Archive& arc) {
  int p = collectedPage(arc, pages_, rng_);
  Error e = applyTextRecheck(&arc, randomTextRecheck(p, "2025-02-" + std::to_string(10 + ++stamp_ % 20)));
  EXPECT_FALSE(e) << e.message();
}

void ReviewArchive::walkChanges(const std::function<void(const Archive*, const std::string&)>& check) {
  auto loaded = loadArchive(std::make_shared<const Bytes>(doc()));
  // A failed ASSERT returns from this function, so the remaining changes and checks are skipped.
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  std::shared_ptr<Archive> arc = *loaded;
  check(arc.get(), "import");
  // Rounds of a collected page, a branch audit and a text recheck, each checked.
  auto observeEach = [&](int rounds, const std::string& when) {
    for (int round = 0; round < rounds; ++round) {
      collectOne(*arc);
      check(arc.get(), "collected page" + when);
      branchAuditOne(*arc);
      check(arc.get(), "branch audit" + when);
      textRecheckOne(*arc);
      check(arc.get(), "text recheck" + when);
    }
  };
  observeEach(4, "");
  // Up to thirteen changes pass here without a check between them, so whatever check keeps from
  // the last state has to catch up in one go.
  for (int i = 0; i < 6; ++i) {
    branchAuditOne(*arc);
    textRecheckOne(*arc);
  }
  collectOne(*arc);
  check(arc.get(), "several observations at once");

  // The overlay edit queues two pages (one collected before) and registers
  // a person: a new archive.
  std::string folder = makeUniqueFolder(systemTempDir(), "tov-review-archive-").value();
  const std::string active = "snapshot";
  Json queue = Json::array();
  // The edit sets the queue as one whole value, so the present rows are copied first and the two
  // new ones follow.
  for (const Item& q : arc->Queue) queue.push(item(q.title, q.url));
  queue.push(item("新規", transcriptURL(pages_ + 10)));
  // doc saved this page unless pages_ + 1 is a multiple of 5, so the page count a test passes
  // decides whether this case is met.
  queue.push(item("保存済み", transcriptURL(pages_ + 1)));  // collected before it was queued
  Error e = metadataEdit(ArchiveSlot{folder, active, arc}, [&](EditableRoot& root) {
    root.set("queue", queue.str());
    root.set("characters", arr({characterRow("k", "花子")}).str());
    return Error();
  });
  // The folder goes before the asserts, because a failing one returns at once and would leave it
  // behind.
  std::filesystem::remove_all(folder);
  ASSERT_FALSE(e) << e.message();
  // Proves that arc now shows the edited queue; otherwise the checks below would be watching the
  // old archive.
  ASSERT_EQ(arc->Queue.back().url, transcriptURL(pages_ + 1));
  check(arc.get(), "overlay edit");
  observeEach(3, " after an overlay edit");

  // The seed comes from rng_, so the replacing document is repeatable as well.
  ReviewArchive other(pages_ / 2, static_cast<unsigned>(rng_()));
  auto replaced = loadArchive(std::make_shared<const Bytes>(other.doc()));
  ASSERT_TRUE(replaced.ok()) << replaced.error().message();
  arc = *replaced;
  check(arc.get(), "replacing document (import, merge)");
  // The audit is drawn by other, whose page range fits the smaller archive now in arc.
  other.branchAuditOne(*arc);
  check(arc.get(), "branch audit after replacing");
  check(nullptr, "no archive");
}

}  // namespace tov::testing
