/*
 * Checks both reports against small in-memory archives in which each page or record stands for one
 * rule. The quality tests compare grades, flags in order, counts and paging; the evidence tests
 * flatten the listed lines into one string so that order, origin and filters are checked together.
 * Exact JSON is compared where field order and omitted fields matter. The expected paging results
 * follow from the grade order or the stored order of the archives built here.
 */
#include "reports/quality_report.h"

#include <gtest/gtest.h>

#include "reports/library_fixture.h"
#include "reports/stored_records.h"

// Queries and pages name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tov {
namespace {

using librarytest::archiveOf;
using librarytest::branchAudit;
using librarytest::rec;
using testing::sourceURL;
using testing::transcriptURL;

// The one source page that links to test pages; a page built without it is flagged for having no
// source.
const std::string kSource = sourceURL("/jp/support/1");

TextRecheckAudit textAudit(int page, const std::string& at, const std::string& status) {
  TextRecheckAudit a;
  // The trailing slash makes the audit match its page only if the report looks it up in canonical
  // form.
  a.url = transcriptURL(page) + "/";
  a.at = at;
  a.status = status;
  return a;
}

std::string joined(const std::vector<std::string>& flags) {
  std::string out;
  for (const std::string& f : flags) out += (out.empty() ? "" : " | ") + f;
  return out;
}

// Without an archive the report still names all three grades and carries its note, and an
// out-of-range offset or limit is no error.
TEST(QualityReportTest, AnotherGradeIsRefusedEvenWithoutArchive) {
  auto bad = qualityReport(nullptr, "pass", 0, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "不正な品質分類です");
  auto empty = qualityReport(nullptr, "", -1, 500);
  ASSERT_TRUE(empty.ok());
  JsonWriter w;
  toJson(w, *empty);
  EXPECT_EQ(w.str(),
            "{\"total\":0,\"checked\":0,\"counts\":{\"attention\":0,\"local-pass\":0,\"missing-initial\":0},"
            "\"items\":[],\"note\":\"保存済み全件についてローカル形式・本文・監査履歴を検査。合格は抽出記録の検査であり、"
            "原典サイトとの独立照合、分岐網羅、話者の正確性を保証しません。\"}");
}

// One page per rule: 1 passes, 2 has no usable initial record, 3 has no source, 4 has record
// flags, 5 has no lines, 6 has audit findings, and 7 is not saved.
TEST(QualityReportTest, EachSavedPageIsGradedWithItsFlagsInOrder) {
  Record warned = rec(4, "表示中", {"あ"});
  warned.event = "";
  std::string longWarning = "解析失敗" + std::string(100, 'w');
  // The first warning is no failure and is passed over, the second is quoted, and the later ones
  // are dropped. The quote is cut to 90 characters: 解析失敗 is 4, which leaves 86 of the 100 letters.
  warned.parseWarnings = List<std::string>({"注意", longWarning, "欠落あり", "エラー"});
  warned.reviewFlags = List<std::string>({"話者不明"});
  Record empty = rec(5, "表示中", {});
  auto arc = archiveOf({{1, "一", true, {kSource}},
                        {2, "二", true},
                        {3, "三", true},
                        {4, "四", true, {kSource}},
                        {5, "五", true, {kSource}},
                        {6, "六", true, {kSource}},
                        {7, "七", false, {kSource}}},
                       {rec(1, "表示中", {"あ"}), rec(2, "結果1", {"あ"}), rec(3, "", {"あ"}), warned,
                        rec(6, "結果1", {"あ"}), rec(6, "初期表示", {"あ"}), rec(7, "表示中", {"あ"})});
  // Page 5's only record sits in the collected log, so its grade shows that this log is read as
  // well.
  arc->DeltaRecords.push_back(empty);
  arc->BranchRecords.push_back(rec(2, "表示中", {"分岐ログの記録は初期表示に数えない"}));
  // Page 6 has a newer difference in the first list and an older match in the second; the flag
  // expected below shows that time decides, not list order.
  arc->TextRechecks.push_back(textAudit(6, "2024-06-02T00:00:00Z", "本文差分・要確認"));
  arc->AddedTextRechecks.push_back(textAudit(6, "2024-06-01T00:00:00Z", "本文一致"));
  arc->AddedTextRechecks.push_back(textAudit(5, "2024-06-01T00:00:00Z", "本文一致"));
  arc->AddedBranchAudits.push_back(branchAudit(6, "抽出差分・要確認"));
  // Page 2 gets a branch finding as well, yet its grade stays missing-initial while the flag is
  // added.
  arc->AddedBranchAudits.push_back(branchAudit(2, "操作できず"));

  auto r = qualityReport(arc.get(), "all", 0, 80);
  ASSERT_TRUE(r.ok());
  // Page 7 is left out although it has an initial record and a source.
  EXPECT_EQ(r->Total, 6);
  EXPECT_EQ(r->Checked, 6);
  EXPECT_EQ(r->Counts, (std::map<std::string, int64_t>{{"attention", 4}, {"local-pass", 1}, {"missing-initial", 1}}));
  // Listed by grade, missing-initial, attention, local-pass, and by URL within each, so page 1
  // comes last.
  struct Want {
    int page;
    std::string grade, flags;
    int64_t jpLines;
    bool rechecked;
    std::string branch;
  } want[] = {
      {2, "missing-initial", "初期表示の本文レコードを確認できません | 掲載元の対応が未確認 | 分岐監査: control-issue", 0,
       false, "control-issue"},
      {3, "attention", "掲載元の対応が未確認", 1, false, "unexamined"},
      {4, "attention", "イベント名が空欄 | 本文解析警告: 解析失敗" + std::string(86, 'w') + " | 話者などの未解決フラグあり", 1,
       false, "unexamined"},
      {5, "attention", "JP本文0行", 0, true, "unexamined"},
      {6, "attention", "本文再確認: 本文差分・要確認 | 分岐監査: content-diff", 1, true, "content-diff"},
      {1, "local-pass", "", 1, false, "unexamined"},
  };
  // Stops the test on a wrong count, since the loop indexes Items by the expected rows.
  ASSERT_EQ(r->Items.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].page);
    const QualityItem& item = r->Items[i];
    EXPECT_EQ(item.URL, transcriptURL(want[i].page));
    EXPECT_EQ(item.Grade, want[i].grade);
    EXPECT_EQ(joined(item.Flags), want[i].flags);
    EXPECT_EQ(item.JPLines, want[i].jpLines);
    EXPECT_EQ(item.TextRechecked, want[i].rechecked);
    EXPECT_EQ(item.Branch, want[i].branch);
  }
  JsonWriter w;
  toJson(w, r->Items[5]);
  EXPECT_EQ(w.str(), "{\"url\":\"" + transcriptURL(1) +
                         "\",\"title\":\"一\",\"saved\":true,\"grade\":\"local-pass\",\"flags\":[],\"jpLines\":1,"
                         "\"branch\":\"unexamined\",\"textRechecked\":false,\"sourceCount\":1,"
                         "\"capturedAt\":\"2024-05-01T10:00:00Z\"}");
  // Page 2 has no initial record and so no capture time; the key must be absent, not empty.
  JsonWriter missing;
  toJson(missing, r->Items[0]);
  EXPECT_EQ(missing.str().find("capturedAt"), std::string::npos);
  // Page 6's first record is an outcome, so its second one is chosen.
  EXPECT_EQ(primaryRecords(*arc).at(transcriptURL(6)).branch, "初期表示");
  EXPECT_EQ(primaryRecords(*arc).count(transcriptURL(2)), 0u);
}

// Pages 10 to 34 have no record and 35 to 39 pass. Offset 20 of the 25 missing pages leaves 5
// starting at 30. Without a filter the passing pages follow at positions 25 to 29, so offset 28
// starts at page 38. Limits 201 and 0 both fall back to 80.
TEST(QualityReportTest, AGradeFilterPagesThroughThatGradeOnly) {
  std::vector<librarytest::Page> pages;
  std::vector<Record> records;
  for (int i = 10; i < 40; ++i) {
    pages.push_back({i, "t", true, {kSource}});
    if (i >= 35) records.push_back(rec(i, "表示中", {"あ"}));
  }
  auto arc = archiveOf(pages, records);
  struct Case {
    std::string grade;
    int64_t offset, limit;
    size_t items;
    int first;
  } cases[] = {
      {"missing-initial", 20, 80, 5, 30}, {"missing-initial", -3, 2, 2, 10}, {"local-pass", 0, 201, 5, 35},
      {"attention", 0, 80, 0, 0},         {"", 28, 0, 2, 38},               {"all", 31, 5, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grade + " " + std::to_string(c.offset));
    auto r = qualityReport(arc.get(), c.grade, c.offset, c.limit);
    ASSERT_TRUE(r.ok());
    // The total covers all saved pages, whatever grade is listed.
    EXPECT_EQ(r->Total, 30);
    ASSERT_EQ(r->Items.size(), c.items);
    if (c.items) {
      EXPECT_EQ(r->Items[0].URL, transcriptURL(c.first));
    }
  }
}

class EvidenceLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The second line has a speaker but no text, so it is never listed or counted; page 1 is left
    // with 8 lines over all its records.
    Record initial = rec(1, "", {"ミナモ=海へ", "ソラ=", "地の文"});
    initial.sourceRefs = List<std::string>({kSource});
    arc = archiveOf({{1, "一", true}, {2, "二", true}},
                    {initial, rec(2, "表示中", {"別ページ"}), rec(1, "初期表示", {"一行目", "二行目"}, false),
                     rec(1, "結果2", {"ミナモ=結果の海"})});
    arc->DeltaRecords.push_back(rec(1, "表示中", {"集めた海"}));
    arc->BranchRecords.push_back(rec(1, "結果2", {"分岐の海"}));
    // The label begins like "結果2", so a filter matching by prefix would wrongly list this line.
    arc->BranchRecords.push_back(rec(1, "結果20", {"別の結果"}));
  }
  // Each listed line as "<origin initial>:<branch>:<speaker>:<text>".
  std::string linesOf(const std::string& u, const std::string& branch, const std::string& speaker = "",
                      const std::string& text = "", int64_t offset = 0, int64_t limit = 80) {
    auto r = evidenceLines(arc.get(), u, branch, speaker, text, offset, limit);
    EXPECT_TRUE(r.ok());
    std::string out;
    for (const EvidenceLine& l : r->items) {
      // D, C and B stand for the document, the collected log and the branch log; any label other
      // than the first two becomes B.
      std::string origin = l.RecordOrigin == "取り込み済み原典" ? "D" : l.RecordOrigin == "追加収集記録" ? "C" : "B";
      out += (out.empty() ? "" : " ") + origin + ":" + l.Branch + ":" + l.Speaker + ":" + l.Text;
    }
    EXPECT_GE(r->total, static_cast<int64_t>(r->items.size()));
    return out;
  }
  std::shared_ptr<Archive> arc;
};

// A character page on the source host is refused with or without an archive. A transcript URL
// without an archive is accepted and gives an answer with no note.
TEST_F(EvidenceLinesTest, URLIsCheckedFirstAndMatchedInCanonicalForm) {
  for (const Archive* a : {static_cast<const Archive*>(nullptr), static_cast<const Archive*>(arc.get())}) {
    auto r = evidenceLines(a, sourceURL("/jp/character/1"), "", "", "", 0, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "原典URLが不正です");
  }
  auto none = evidenceLines(nullptr, transcriptURL(1), "", "", "", 0, 0);
  ASSERT_TRUE(none.ok());
  JsonWriter w;
  toJson(w, *none);
  EXPECT_EQ(w.str(), R"({"items":[],"total":0})");
  // Surrounding spaces and a trailing slash are removed before matching.
  EXPECT_EQ(linesOf(" " + transcriptURL(1) + "/ ", "表示中", "", "", 0, 1), "D::ミナモ:海へ");
}

// Lines appear as document, collected, then branch log records. Speaker filters are trimmed, but
// hiragana みなも does not find katakana ミナモ, and lines without a speaker drop out as soon as a
// speaker is asked for.
TEST_F(EvidenceLinesTest, BranchSpeakerAndTextFiltersInStoredOrder) {
  struct Case {
    std::string branch, speaker, text, want;
  } cases[] = {
      {"", "", "",
       "D::ミナモ:海へ D:::地の文 D:初期表示::一行目 D:初期表示::二行目 D:結果2:ミナモ:結果の海 C:表示中::集めた海 "
       "B:結果2::分岐の海 B:結果20::別の結果"},
      {"all", "", "",
       "D::ミナモ:海へ D:::地の文 D:初期表示::一行目 D:初期表示::二行目 D:結果2:ミナモ:結果の海 C:表示中::集めた海 "
       "B:結果2::分岐の海 B:結果20::別の結果"},
      {"表示中", "", "", "D::ミナモ:海へ D:::地の文 D:初期表示::一行目 D:初期表示::二行目 C:表示中::集めた海"},
      {"結果2", "", "", "D:結果2:ミナモ:結果の海 B:結果2::分岐の海"},
      {"初期表示", "", "", "D:初期表示::一行目 D:初期表示::二行目"},
      {"", " みなも ", "", ""},
      {"", " ミナモ ", "", "D::ミナモ:海へ D:結果2:ミナモ:結果の海"},
      {"", "ミナモ", "結果", "D:結果2:ミナモ:結果の海"},
      {"", "", "海", "D::ミナモ:海へ D:結果2:ミナモ:結果の海 C:表示中::集めた海 B:結果2::分岐の海"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.branch + "|" + c.speaker + "|" + c.text);
    EXPECT_EQ(linesOf(transcriptURL(1), c.branch, c.speaker, c.text), c.want);
  }
}

TEST_F(EvidenceLinesTest, LinesCarryTheirRecordsProvenanceAndArePaged) {
  // Skips the first of 8 lines and takes three: 地の文 from the first record, then both lines of the
  // record without utterances.
  auto r = evidenceLines(arc.get(), transcriptURL(1), "", "", "", 1, 3);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->total, 8);
  ASSERT_EQ(r->items.size(), 3u);
  JsonWriter w;
  toJson(w, r->items[0]);
  // 地の文 has an utterance without a speaker: the speaker key is left out, while confidence and kind
  // come from the utterance itself.
  EXPECT_EQ(w.str(), "{\"url\":\"" + transcriptURL(1) +
                         "\",\"event\":\"話1\",\"branch\":\"\",\"speakerConfidence\":\"c\",\"kind\":\"dialogue\","
                         "\"text\":\"地の文\",\"capturedAt\":\"2024-05-01T10:00:00Z\",\"sourceRefs\":[\"" +
                         kSource + "\"],\"recordOrigin\":\"取り込み済み原典\"}");
  EXPECT_EQ(r->items[1].SpeakerConfidence, "話者未特定（独立監査待ち）");
  EXPECT_EQ(r->items[1].Kind, "unattributed");
  JsonWriter unattributed;
  toJson(unattributed, r->items[1]);
  // The key stays in the output with null, unlike speaker and capturedAt, which disappear when
  // empty.
  EXPECT_NE(unattributed.str().find("\"sourceRefs\":null"), std::string::npos);
  // Offset 7 leaves one line, and limit 500 falls back to 80. The offsets near INT64_MAX would
  // overflow if the limit were simply added; they must give an empty page with the full total.
  struct Case {
    int64_t offset, limit;
    size_t items;
  } pages[] = {{-2, 0, 8}, {7, 500, 1}, {8, 1, 0}, {100, 1, 0}, {0, 200, 8}, {INT64_MAX, 200, 0}, {INT64_MAX - 1, 1, 0}};
  for (const Case& c : pages) {
    SCOPED_TRACE(c.offset);
    auto p = evidenceLines(arc.get(), transcriptURL(1), "", "", "", c.offset, c.limit);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->total, 8);
    EXPECT_EQ(p->items.size(), c.items);
  }
}

}  // namespace
}  // namespace tov
