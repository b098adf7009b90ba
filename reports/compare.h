// The comparison of one page branch's old saved transcript with its newest
// observation: the candidates worth comparing, the old and new records, and
// their line-by-line alignment. Pure reads of the archive; callers hold at
// least the server's read lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "core/json_writer.h"
#include "core/result.h"

namespace tov {

// The name of the page as first displayed in comparison queries.
inline constexpr std::string_view kInitialQuery = "initial";

// Each record's JP lines are compared on their first this many lines.
inline constexpr size_t kCompareLineCut = 350;

// One row of an aligned comparison.
struct CompareLine {
  std::string kind;      // "same", "removed" or "added"
  std::string previous;  // the old line (same, removed); omitted when empty
  std::string current;   // the new line (same, added); omitted when empty
  std::string oldType;   // utterance type of the old line, when known; omitted when empty
  std::string newType;   // the same for the new line

  bool operator==(const CompareLine&) const = default;
};

struct Alignment {
  std::vector<CompareLine> rows;
  bool truncated = false;  // either record had more lines than the cut
};

// The rows of the longest common subsequence of the two records' JP lines
// (each cut to kCompareLineCut); on a tie the old line is reported removed
// before the new line is reported added.
Alignment alignedJP(const Record& old, const Record& current);

// One page branch worth comparing.
struct CompareCandidate {
  std::string url;  // canonical
  std::string title;
  std::string branch;  // "initial" or "結果<n>"
  std::string status;
  std::string at;
};

// The pairs whose latest audit reported a difference or a need for review,
// newest first, at most 100.
std::vector<CompareCandidate> compareCandidates(const Archive* arc);

// The outcome number of a "結果<n>" label with nothing after the number; nothing otherwise.
std::optional<int> outcomeNumber(std::string_view branch);

// The old record of a branch ("initial" or a branch text): the document's
// first record of that URL and branch; for "initial" only, failing that, the
// first collected record of the initial display. Never another branch.
std::optional<Record> compareRecordBase(const Archive* arc, const std::string& canonical, std::string_view branch);

// The newest observation of a branch and the time of the audit that made it.
struct ObservedRecord {
  Record record;
  std::string at;
};
std::optional<ObservedRecord> latestComparedRecord(const Archive* arc, const std::string& canonical,
                                                   std::string_view branch);

// The answer of the comparison route.
struct Comparison {
  std::string url;
  std::string branch;
  std::string status;  // "ready", "baseline-missing" or "observation-missing"
  std::string at;
  int oldLines = 0;
  int newLines = 0;
  int oldChoices = 0;
  int newChoices = 0;
  int differentRows = 0;
  int choiceChangeRows = 0;
  bool truncated = false;
  std::vector<CompareLine> rows;
};

// Compares the old record of `branch` of a collected page with its newest
// observation. Fails on a URL that is not collected or a malformed branch.
Result<Comparison> compareSavedRecords(const Archive* arc, std::string_view url, std::string_view branch);

void toJson(JsonWriter& w, const CompareLine& l);
void toJson(JsonWriter& w, const CompareCandidate& c);
void toJson(JsonWriter& w, const Comparison& c);

}  // namespace tov
