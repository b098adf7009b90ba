#include "archive/text_index.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/text.h"

namespace tov {
namespace {

using Records = std::vector<std::optional<Record>>;

// A record whose utterances are "<speaker>=<text>" ("-" before "=" for no
// speaker); its JP lines are `jp`, or the utterance texts when `jp` is empty.
Record record(const std::vector<std::string>& utterances, std::vector<std::string> jp = {}) {
  Record r;
  r.event = "e";
  r.branch = "表示中";
  bool ownLines = jp.empty();
  for (const std::string& u : utterances) {
    size_t eq = u.find('=');
    std::string who = u.substr(0, eq), text = u.substr(eq + 1);
    r.utterances.push_back({"dialogue", who == "-" ? std::nullopt : std::optional<std::string>(who), text, "c"});
    if (ownLines) jp.push_back(text);
  }
  for (std::string& l : jp) r.jpLines.push_back(std::move(l));
  return r;
}

// The straightforward answers: every line lower-cased and searched.
std::vector<TextHit> linesByScan(const Records& records, std::string_view needle) {
  std::vector<TextHit> out;
  for (size_t i = 0; i < records.size(); ++i) {
    if (!records[i]) continue;
    for (size_t k = 0; k < records[i]->jpLines.size(); ++k) {
      if (contains(toLower(records[i]->jpLines[k]), needle)) out.push_back({uint32_t(i), uint32_t(k)});
    }
  }
  return out;
}

std::vector<TextHit> utterancesByScan(const Records& records, std::string_view speaker, std::string_view text) {
  std::vector<TextHit> out;
  for (size_t i = 0; i < records.size(); ++i) {
    if (!records[i]) continue;
    for (size_t k = 0; k < records[i]->utterances.size(); ++k) {
      const Utterance& u = records[i]->utterances[k];
      if (!u.speaker || !contains(toLower(*u.speaker), speaker)) continue;
      if (!text.empty() && !contains(toLower(u.text), text)) continue;
      out.push_back({uint32_t(i), uint32_t(k)});
    }
  }
  return out;
}

RecordTextIndex indexOf(const Records& records) {
  RecordTextIndex index;
  for (const auto& r : records) index.add(r ? &*r : nullptr);
  return index;
}

void expectSameAnswers(const RecordTextIndex& index, const Records& records) {
  ASSERT_EQ(index.records(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(index.facts(i), records[i] ? recordFacts(*records[i]) : 0) << "record " << i;
  }
  for (std::string_view needle : {"abc", "ｂｃ", "bc", "σα", "練習", "ね", "de", "x y", "ã", "zzz"}) {
    SCOPED_TRACE(std::string("text ") + std::string(needle));
    EXPECT_EQ(index.linesContaining(needle), linesByScan(records, needle));
  }
  struct Search {
    std::string_view speaker, text;
  };
  for (Search s : std::vector<Search>{{"アオイ", ""}, {"ｂ", ""}, {"ΑΣ", ""}, {"a", ""}, {"アオイ", "練習"},
                                      {"a", "bc"}, {"ｂ", "ね"}, {"nobody", ""}, {"a", "none"}}) {
    SCOPED_TRACE(std::string("speaker ") + std::string(s.speaker) + " text " + std::string(s.text));
    std::string speaker = toLower(s.speaker);
    EXPECT_EQ(index.utterancesOf(speaker, s.text), utterancesByScan(records, speaker, s.text));
  }
}

// Upper-case ASCII, full-width and Greek letters that lower-case, text that
// is its own lower case, a needle that would span two lines, utterances whose
// text is another JP line or none at all, missing and empty speakers, a
// record that did not decode and one without lines.
Records sampleRecords() {
  Records out;
  out.push_back(record({"アオイ=練習ABC です", "Ａｂ=ＡＢＣね", "-=ab", "=cd"}));
  out.push_back(std::nullopt);
  out.push_back(record({"ΣΑΣ=ΣΑΣ は Ãb", "アオイ=別の文"}, {"別の文", "ΣΑΣ は Ãb", "ab"}));
  out.push_back(record({"aBc=x y 練習"}, {"JP にない行"}));
  out.push_back(record({}));
  Record flagged = record({"アオイ=b"}, {"b"});
  flagged.event.clear();
  flagged.branch = "結果1";
  flagged.parseWarnings.push_back("本文の抽出に失敗");
  flagged.reviewFlags.push_back("話者");
  out.push_back(flagged);
  Record noLines;
  noLines.branch = "初期表示";
  noLines.event = "e";
  out.push_back(noLines);
  return out;
}

TEST(RecordTextIndex, AnswersAsLowerCasingEachLineWould) {
  Records records = sampleRecords();
  expectSameAnswers(indexOf(records), records);
}

// An index appended from two halves answers as one built in one pass.
TEST(RecordTextIndex, AppendedHalvesAnswerAsOne) {
  Records records = sampleRecords(), more = sampleRecords();
  std::reverse(more.begin(), more.end());
  Records all = records;
  all.insert(all.end(), more.begin(), more.end());
  RecordTextIndex joined = indexOf(records);
  joined.append(indexOf(more));
  expectSameAnswers(joined, all);
}

// Enough records and text that the build and the scans run on two threads.
TEST(RecordTextIndex, LargeIndexBuiltAndScannedOnTwoThreads) {
  Records records;
  for (int i = 0; i < 24000; ++i) {
    std::string pad(200, static_cast<char>('a' + i % 20));
    Records sample = sampleRecords();
    std::optional<Record> r = sample[static_cast<size_t>(i) % sample.size()];
    if (r && !r->jpLines.empty()) r->jpLines[0] += pad;
    records.push_back(std::move(r));
  }
  auto index = buildRecordTextIndex(records.size(), [&](size_t i, Record* out) {
    if (!records[i]) return false;
    *out = *records[i];
    return true;
  });
  ASSERT_GT(index->memoryBytes(), size_t{4} << 20);
  expectSameAnswers(*index, records);
}

// A log's index follows the log as it grows; a reader keeps the one it was
// given unchanged while the next one is extended.
TEST(TextIndexCache, LogIndexFollowsTheLogAndLeavesHeldOnesAlone) {
  TextIndexCache cache;
  std::vector<Record> log;
  Records seen;
  for (const auto& r : sampleRecords()) {
    if (r) log.push_back(*r), seen.push_back(*r);
  }
  auto held = cache.appended(1, log);
  expectSameAnswers(*held, seen);
  log.push_back(record({"アオイ=新しい練習"}));
  seen.push_back(log.back());
  auto extended = cache.appended(1, log);
  EXPECT_EQ(held->records(), seen.size() - 1);
  expectSameAnswers(*extended, seen);
  EXPECT_EQ(cache.appended(0, {})->records(), 0u);
  held.reset();
  // Nobody holds it now: extended in place.
  log.push_back(record({"ハルナ=ABC"}));
  seen.push_back(log.back());
  const RecordTextIndex* before = extended.get();
  extended.reset();
  EXPECT_EQ(cache.appended(1, log).get(), before);
  expectSameAnswers(*cache.appended(1, log), seen);
}

// The document index is built once and shared with an archive made from
// this one; a second reader waits for the first build.
TEST(TextIndexCache, DocumentIndexBuiltOnceAndShared) {
  TextIndexCache cache, next;
  int builds = 0;
  auto build = [&] {
    ++builds;
    return std::make_shared<const RecordTextIndex>(indexOf(sampleRecords()));
  };
  next.shareDocument(cache);  // nothing built yet: nothing shared
  auto first = cache.document(build);
  EXPECT_EQ(cache.document(build), first);
  next.shareDocument(cache);
  EXPECT_EQ(next.document(build), first);
  EXPECT_EQ(builds, 1);
}

}  // namespace
}  // namespace tov
