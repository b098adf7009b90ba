// The library search and the quality report read the records' text index
// (archive/text_index.h) instead of decoding every record. These tests compare
// their answers with the straightforward walk over the decoded records after
// each kind of change the archive sees: import, a collected page, a branch
// audit with records, a text recheck, overlay edits and a merge.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

#include "archive/audit_log.h"
#include "archive/metadata_edit.h"
#include "archive/recheck_eligibility.h"
#include "archive/store.h"
#include "archive/testing/archive_doc.h"
#include "backup/merge.h"
#include "core/files.h"
#include "core/text.h"
#include "core/urls.h"
#include "reports/library_index.h"
#include "reports/quality_report.h"
#include "reports/stored_records.h"

namespace tov {
namespace {

using testing::ArchiveDoc;
using testing::transcriptURL;

// Deterministic choices for the generated archive.
struct Dice {
  uint32_t state;
  // Returns a value from 0 to n - 1, so n must not be zero. The state wraps modulo 2^32, and the
  // shift drops its low eight bits, which repeat after short cycles in a generator of this kind.
  size_t roll(size_t n) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % n;
  }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[roll(v.size())];
  }
};

const std::vector<std::string> kWords = {"練習", "ＡＢＣ", "Abc", "約束ね", "ΣΑΣ", "ぱん", "abC!"};
const std::vector<std::optional<std::string>> kSpeakers = {"アオイ", "Ｂｅｎ", "ΣΑΣ", std::nullopt, "アオイ2", ""};
const std::vector<std::string> kBranches = {"表示中", "", "初期表示", "結果1", "結果2"};

Record generatedRecord(Dice& d, const std::string& url, const std::string& branch) {
  Record r;
  r.url = url;
  // One roll in nine leaves the event empty, which gives the quality report a blank event name to
  // flag.
  r.event = d.roll(9) ? "話 " + url.substr(url.size() - 2) : "";
  r.branch = branch;
  r.capturedAt = "2024-05-0" + std::to_string(1 + d.roll(9)) + "T10:00:00Z";
  r.parseVersion = "ext-1";
  // One record in eight gets no lines and the others one to four, so the flag for an empty body is
  // exercised too.
  size_t lines = d.roll(8) ? 1 + d.roll(4) : 0;
  for (size_t k = 0; k < lines; ++k) {
    std::string line = d.pick(kWords) + "の" + d.pick(kWords);
    r.jpLines.push_back(line);
    // Now and then an utterance whose text is no JP line.
    r.utterances.push_back({"dialogue", d.pick(kSpeakers), d.roll(6) ? line : "独白" + d.pick(kWords), "c"});
  }
  // Both lists are marked outside the loop, so a record that drew zero lines is marked as well.
  r.jpLines.markSet();
  r.utterances.markSet();
  // Only the first of the two warnings contains 失敗, one of the words that raise a flag. The mild
  // one has to leave the grade alone.
  if (!d.roll(7)) r.parseWarnings.push_back(d.roll(2) ? "見出しの抽出に失敗" : "軽微な注意");
  if (!d.roll(9)) r.reviewFlags.push_back("話者");
  return r;
}

// `pages` queued pages, three in four saved, with one to three records each
// (some on unsaved pages), a saved URL that is not queued, and linking
// source pages for every third page.
std::string generatedDoc(int pages, uint32_t seed, int firstPage = 0) {
  // The same seed, page count and first page draw the same rolls, so a failing comparison can be
  // repeated.
  Dice d{seed};
  ArchiveDoc doc = ArchiveDoc::empty();
  doc.set("queue", testing::arr()).set("completed", testing::arr()).set("records", testing::arr());
  doc.set("sourceEvents", testing::obj());
  for (int n = firstPage; n < firstPage + pages; ++n) {
    doc.queue(n, "題" + std::to_string(n) + (n % 2 ? "ABC" : "練習"));
    // Pages 3, 7, 11 and so on stay unsaved but still get records below, which a search must leave
    // out.
    if (n % 4 != 3) doc.completed(n);
    size_t records = 1 + d.roll(3);
    for (size_t k = 0; k < records; ++k) doc.record(generatedRecord(d, transcriptURL(n), d.pick(kBranches)));
    if (n % 3 == 0) doc.sourceEvents(transcriptURL(n), {testing::sourceURL("/jp/support/1")});
  }
  // With firstPage 0 this is page 900, which has a record and is completed but has no queue item.
  // The quality report lists it because it goes by the completed URLs.
  doc.completed(transcriptURL(firstPage + 900));
  doc.record(generatedRecord(d, transcriptURL(firstPage + 900), "表示中"));
  return doc.str();
}

// --- The straightforward paths: every record decoded and searched. ---

struct WalkMatches {
  int64_t count = 0;
  std::vector<std::string> preview;
};

// Expects text and speaker already trimmed and lower-cased, since only the stored side is folded
// here. The result is keyed by canonical URL and holds just the pages with at least one match.
std::map<std::string, WalkMatches> searchByWalk(const Archive& arc, const std::string& text,
                                                const std::string& speaker) {
  std::map<std::string, WalkMatches> out;
  RecordWalk walk;
  walk.wanted = [&](std::string_view canonical) {
    const Entry* e = arc.entry(std::string(canonical));
    return e && e->saved;
  };
  auto hit = [](WalkMatches& m, std::string line) {
    m.count += 1;
    if (m.preview.size() < 2) m.preview.emplace_back(firstRunes(line, kLibraryPreviewRunes));
  };
  forEachStoredRecord(arc, walk, [&](const Record& r, std::string_view canonical, RecordOrigin) {
    // The slot is created for each visited record, even when nothing in it matches; the erase at
    // the end removes those empty slots.
    WalkMatches& m = out[std::string(canonical)];
    if (!speaker.empty()) {
      // With a speaker given, the text is looked for in the utterance and not in the JP lines. An
      // utterance without a speaker never matches.
      for (const Utterance& u : r.utterances) {
        if (!u.speaker || !contains(toLower(*u.speaker), speaker)) continue;
        if (!text.empty() && !contains(toLower(u.text), text)) continue;
        hit(m, *u.speaker + "（未監査）: " + u.text);
      }
      return;
    }
    for (const std::string& line : r.jpLines) {
      if (contains(toLower(line), text)) hit(m, line);
    }
  });
  std::erase_if(out, [](const auto& kv) { return kv.second.count == 0; });
  return out;
}

std::vector<QualityItem> qualityByWalk(const Archive& arc) {
  std::unordered_map<std::string, Record> primary = primaryRecords(arc);
  AuditIndex audits(&arc);
  std::map<std::string, const TextRecheckAudit*> latest;
  for (const auto* list : {&arc.TextRechecks, &arc.AddedTextRechecks}) {
    for (const TextRecheckAudit& a : *list) {
      const TextRecheckAudit*& l = latest[canonicalURL(a.url)];
      // On equal times the later element wins, and the added rechecks come after the document's,
      // so an added one replaces a document one of the same time.
      if (!l || a.at >= l->at) l = &a;
    }
  }
  std::vector<QualityItem> items;
  for (const std::string& url : arc.Completed) {
    QualityItem it;
    it.URL = url;
    auto sources = arc.SourceEvents().find(url);
    it.SourceCount = sources == arc.SourceEvents().end() ? 0 : static_cast<int64_t>(sources->second.size());
    it.Branch = classifyBranchEvidence(audits.page(url)).Status;
    if (const Entry* e = arc.entry(url)) it.Title = e->title;
    if (auto p = primary.find(url); p != primary.end()) {
      const Record& r = p->second;
      it.JPLines = static_cast<int64_t>(r.jpLines.size());
      it.CapturedAt = r.capturedAt;
      // The record's event stands in for the title of a completed page that has no entry or an
      // empty title.
      if (it.Title.empty()) it.Title = r.event;
      if (r.jpLines.empty()) it.Flags.emplace_back("JP本文0行");
      if (r.event.empty()) it.Flags.emplace_back("イベント名が空欄");
      for (const std::string& w : r.parseWarnings) {
        if (contains(w, "失敗") || contains(w, "欠落") || contains(w, "エラー")) {
          it.Flags.push_back("本文解析警告: " + std::string(firstRunes(w, 90)));
          // Stops at the first serious warning, so a record with several still gets one warning
          // flag.
          break;
        }
      }
      if (!r.reviewFlags.empty()) it.Flags.emplace_back("話者などの未解決フラグあり");
      // This grade is provisional: the checks below can still turn local-pass into attention.
      it.Grade = it.Flags.empty() ? "local-pass" : "attention";
    } else {
      it.Grade = "missing-initial";
      it.Flags.emplace_back("初期表示の本文レコードを確認できません");
    }
    auto flag = [&](std::string f) {
      it.Flags.push_back(std::move(f));
      // Only local-pass is lowered. A page graded missing-initial keeps that grade however many
      // flags follow.
      if (it.Grade == "local-pass") it.Grade = "attention";
    };
    if (it.SourceCount == 0) flag("掲載元の対応が未確認");
    if (auto t = latest.find(url); t != latest.end()) {
      it.TextRechecked = true;
      if (t->second->status != "本文一致") flag("本文再確認: " + std::string(firstRunes(t->second->status, 90)));
    }
    if (it.Branch == "control-issue" || it.Branch == "content-diff") flag("分岐監査: " + it.Branch);
    items.push_back(std::move(it));
  }
  auto rank = [](const std::string& g) { return g == "missing-initial" ? 0 : g == "attention" ? 1 : 2; };
  // Missing pages come first, then those needing attention, then passing ones. The URL breaks
  // ties, so the order does not depend on how the completed URLs were stored.
  std::sort(items.begin(), items.end(), [&](const QualityItem& a, const QualityItem& b) {
    return rank(a.Grade) != rank(b.Grade) ? rank(a.Grade) < rank(b.Grade) : a.URL < b.URL;
  });
  return items;
}

// --- The comparisons. ---

struct Search {
  std::string text, speaker;
};
// The padded " abc " needs trimming, "σα" needs Greek case folding, and "の約" spans the joint
// between two generated words. 独白 with a speaker finds utterances whose text is no JP line, and
// "none" must give an empty answer on both sides.
const std::vector<Search> kSearches = {{"練習", ""}, {"ＡＢＣ", ""}, {" abc ", ""}, {"σα", ""}, {"の約", ""},
                                       {"", "アオイ"}, {"", "ｂｅｎ"}, {"", "Σ"}, {"練習", "アオイ"},
                                       {"abc", "Ｂｅｎ"}, {"独白", "ΣΑΣ"}, {"none", ""}};

void expectIndexedAnswersEqualWalk(const Archive& arc) {
  size_t found = 0;
  for (const Search& s : kSearches) {
    SCOPED_TRACE("text \"" + s.text + "\" speaker \"" + s.speaker + "\"");
    // The walk takes prepared words, while the query below gets the raw ones, so the library's own
    // trimming and lower-casing is part of the comparison.
    std::map<std::string, WalkMatches> want = searchByWalk(arc, toLower(trimSpace(s.text)), toLower(trimSpace(s.speaker)));
    std::map<std::string, std::pair<int64_t, std::string>> got;
    LibraryQuery q;
    q.text = s.text;
    q.speaker = s.speaker;
    q.limit = kLibraryMaxLimit;
    // Reads page after page until the total is covered. With 200 rows and a limit of 150 it asks
    // at offsets 0 and 150 and then stops; an empty answer ends after the first request.
    for (q.offset = 0;; q.offset += q.limit) {
      auto page = archiveLibrary(&arc, q);
      ASSERT_TRUE(page.ok());
      for (const LibraryResult& r : page->items) got[r.URL] = {r.MatchedLines, r.Preview};
      if (q.offset + q.limit >= page->total) break;
    }
    // Equal sizes together with the lookup of each wanted URL below prove that both sides hold the
    // same pages, with no extra row in the library's answer.
    ASSERT_EQ(got.size(), want.size());
    found += want.size();
    for (const auto& [url, m] : want) {
      SCOPED_TRACE(url);
      ASSERT_TRUE(got.count(url));
      EXPECT_EQ(got[url].first, m.count);
      EXPECT_EQ(got[url].second, joinStrings(m.preview, " ／ "));
    }
  }
  // Guards against a comparison that passes because both sides found nothing. The sum runs over
  // all searches, so a page found by three of them counts three times.
  EXPECT_GT(found, 50u) << "the searches find pages";
  std::vector<QualityItem> want = qualityByWalk(arc), got;
  // The extra 1 makes sure that an empty list is still requested once. When the size is an exact
  // multiple of the limit, it also adds a request just past the end, which must bring no items.
  for (int64_t offset = 0; offset < static_cast<int64_t>(want.size()) + 1; offset += kReportMaxLimit) {
    auto report = qualityReport(&arc, "", offset, kReportMaxLimit);
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->Total, static_cast<int64_t>(want.size()));
    got.insert(got.end(), report->Items.begin(), report->Items.end());
  }
  // Compares whole items in sequence, so the order across report pages is checked along with the
  // contents.
  EXPECT_EQ(got, want);
}

class IndexedReportsTest : public ::testing::Test {
 protected:
  void SetUp() override { folder = makeUniqueFolder(systemTempDir(), "tov-reports-").value(); }
  void TearDown() override { std::filesystem::remove_all(folder); }

  void import(const std::string& doc) {
    auto r = importBytes(folder, "archive.json", std::make_shared<const Bytes>(doc));
    // A failed assertion here leaves only this helper, not the test that called it.
    ASSERT_TRUE(r.ok()) << r.error().message();
    arc = r->arc;
    active = r->active;
  }
  // The test reads arc again after a metadata edit without assigning it, so the outcome of an edit
  // has to be visible through these members.
  ArchiveSlot slot() { return ArchiveSlot{folder, active, arc}; }

  std::string folder, active;
  std::shared_ptr<Archive> arc;
};

TEST_F(IndexedReportsTest, AnswersEqualTheWalkAfterEveryKindOfChange) {
  import(generatedDoc(60, 7));
  {
    SCOPED_TRACE("imported");
    expectIndexedAnswersEqualWalk(*arc);
  }
  // A collected page: its document records become searchable, its new record
  // joins the collection log's index.
  Dice d{11};
  // Page 3 starts out unsaved, since 3 % 4 is 3, so storing this delta changes which of the
  // records already present may be found.
  Delta collected{transcriptURL(3), {generatedRecord(d, transcriptURL(3), "表示中")}, "2024-06-01T10:00:00Z"};
  collected.records.push_back(generatedRecord(d, transcriptURL(3), "結果1"));
  ASSERT_TRUE(storeDelta(arc.get(), folder, active, collected).ok());
  {
    SCOPED_TRACE("collected page");
    expectIndexedAnswersEqualWalk(*arc);
  }
  // A branch audit with records, then text rechecks.
  BranchAuditDelta audit;
  audit.url = transcriptURL(4);
  audit.at = "2024-06-02T10:00:00Z";
  audit.status = "抽出差分・要確認";
  audit.expectedOutcomes = {1, 2};
  audit.capturedOutcomes = {2};
  Record branch = generatedRecord(d, transcriptURL(4), "結果2");
  // Fixed text and speaker replace the rolled ones, so this record surely answers the searches for
  // 練習, for ＡＢＣ and for 練習 spoken by アオイ.
  branch.jpLines = {"練習のＡＢＣ分岐"};
  branch.utterances = {{"dialogue", "アオイ", "練習のＡＢＣ分岐", "c"}};
  audit.records.push_back(branch);
  ASSERT_TRUE(storeBranchAudit(arc.get(), folder, active, audit).ok());
  TextRecheckAudit recheck;
  recheck.url = transcriptURL(5);
  recheck.at = "2024-06-03T10:00:00Z";
  // Any status other than 本文一致 makes the quality report flag the page.
  recheck.status = "本文差分";
  ASSERT_TRUE(storeTextRecheck(arc.get(), folder, active, recheck).ok());
  {
    SCOPED_TRACE("audits");
    expectIndexedAnswersEqualWalk(*arc);
  }
  // Overlay edits: the queue (the archive is loaded again beside the same
  // records) and the source pages (the archive in place is taken over).
  ASSERT_TRUE(metadataEdit(slot(), [](EditableRoot& root) {
                std::string queue(root.map().at("queue"));
                // Removes the closing bracket so that another element can be appended to the raw
                // JSON. This relies on the array being non-empty and on the bracket being its last
                // character.
                queue.pop_back();
                root.set("queue", queue + ",{\"title\":\"追加ABC\",\"url\":\"" + transcriptURL(900) + "\"}]");
                return Error();
              }).ok());
  {
    SCOPED_TRACE("queue edit");
    // Page 900 was completed without being queued. Once it has an entry, its stored record can
    // turn up in searches.
    EXPECT_TRUE(arc->entry(transcriptURL(900)));
    expectIndexedAnswersEqualWalk(*arc);
  }
  ASSERT_TRUE(metadataEdit(slot(), [](EditableRoot& root) {
                // Replaces the whole map, so page 1 is left as the only page with a source and the
                // other completed pages gain the flag for a missing one.
                root.set("sourceEvents", "{\"" + transcriptURL(1) + "\":[\"" + testing::sourceURL("/jp/support/2") + "\"]}");
                return Error();
              }).ok());
  {
    SCOPED_TRACE("source edit");
    expectIndexedAnswersEqualWalk(*arc);
  }
  // A merge with another document imports the merged one.
  auto merged = mergeBytes(folder, arc.get(), "other.json", std::make_shared<const Bytes>(generatedDoc(30, 23, 40)));
  // The second document covers pages 40 to 69: pages 40 to 59 are in both documents, 60 to 69 are
  // new.
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  arc = merged->arc;
  active = merged->active;
  {
    SCOPED_TRACE("merge");
    expectIndexedAnswersEqualWalk(*arc);
  }
}

}  // namespace
}  // namespace tov
