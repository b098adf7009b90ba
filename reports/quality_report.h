// Two read-only reports over the saved part of the archive: the quality
// report, which grades every saved page from local data alone, and the
// evidence lines, every stored transcript line of one page with where it
// came from. Pure reads; callers hold at least the server's read lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/archive.h"
#include "core/json_writer.h"
#include "core/result.h"

namespace tov {

// Default and largest page of both reports.
inline constexpr int64_t kReportDefaultLimit = 80;
inline constexpr int64_t kReportMaxLimit = 200;

// One saved page as the quality report grades it.
struct QualityItem {
  std::string URL;
  std::string Title;
  bool Saved = true;
  std::string Grade;               // missing-initial, attention or local-pass
  std::vector<std::string> Flags;  // findings in the order they were made
  int64_t JPLines = 0;
  std::string Branch;  // branch-audit class
  bool TextRechecked = false;
  int64_t SourceCount = 0;
  std::string CapturedAt;  // omitted when empty

  bool operator==(const QualityItem&) const = default;
};

struct QualityReport {
  int64_t Total = 0;
  int64_t Checked = 0;
  std::map<std::string, int64_t> Counts;  // per grade; all three grades present
  std::vector<QualityItem> Items;         // the requested page
  std::string Note;
};

void toJson(JsonWriter& w, const QualityItem& i);
void toJson(JsonWriter& w, const QualityReport& r);

// The initial-display record of each saved page: the first document or
// collected record of a completed URL whose branch is "", "表示中" or "初期表示".
std::unordered_map<std::string, Record> primaryRecords(const Archive& arc);

// Grades every saved page; `grade` chooses which items are listed ("" or
// "all" for every grade). Refuses another grade even without an archive.
Result<QualityReport> qualityReport(const Archive* arc, const std::string& grade, int64_t offset, int64_t limit);

// One stored transcript line of a page.
struct EvidenceLine {
  std::string URL;
  std::string Event;
  std::string Branch;
  std::string Speaker;  // omitted when empty
  std::string SpeakerConfidence;
  std::string Kind;
  std::string Text;
  std::string CapturedAt;               // omitted when empty
  std::vector<std::string> SourceRefs;  // null when empty
  std::string RecordOrigin;

  bool operator==(const EvidenceLine&) const = default;
};

struct EvidenceLines {
  int64_t total = 0;
  std::vector<EvidenceLine> items;
  std::string note;  // omitted when empty (no archive)
};

void toJson(JsonWriter& w, const EvidenceLine& l);
void toJson(JsonWriter& w, const EvidenceLines& e);

// The lines of the page `url` (a transcript URL of the source host) that pass
// the branch ("" for all, "表示中" for every initial-display label, else an
// exact label), speaker and text filters, in stored order, paged.
Result<EvidenceLines> evidenceLines(const Archive* arc, const std::string& url, const std::string& branch,
                                    const std::string& speaker, const std::string& text, int64_t offset,
                                    int64_t limit);

}  // namespace tov
