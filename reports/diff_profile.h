// Difference profiles: for every page branch that a branch audit or a text
// recheck observed last, how the observation differs from the old saved
// transcript, by kind of line, with the display conditions of both sides.
// Pure reads of the archive; callers hold at least the server's read lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/archive.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/result.h"

namespace tov {

// The number of profiles listed when no valid limit is asked for.
inline constexpr int kDefaultProfileLimit = 125;

struct DiffProfile {
  std::string url;  // canonical
  std::string title;
  std::string branch;  // "initial" or the observed record's branch
  std::string at;
  std::string status;
  std::string category;  // same, choice, mixed, speech, truncated or no-baseline
  std::string label;
  int choice = 0;
  int dialogue = 0;
  int narration = 0;
  int system = 0;
  int unknown = 0;
  int oldLines = 0;
  int newLines = 0;
  std::string displayWarning;  // empty for no-baseline
  bool truncated = false;      // omitted when false

  bool operator==(const DiffProfile&) const = default;
};

struct DiffReport {
  bool archiveLoaded = false;  // without an archive the answer has no note
  std::vector<DiffProfile> items;
  int64_t total = 0;                         // profiles after the category filter
  std::map<std::string, int64_t> categories;  // category → profiles before the filter
};

// The old record of each page and branch: "<canonical URL>|<branch>", the
// branch being "initial" for the initial display, the first record seen for
// a key winning (document records first, then collected initial records).
// Building it reads only the branch of each record; a record is decoded when
// it is looked up. With `only`, just the records of those canonical URLs are
// read. Points into the archive; valid while the lock is held.
class BaselineIndex {
 public:
  explicit BaselineIndex(const Archive* arc, const std::unordered_set<std::string_view>* only = nullptr);

  // The old record of a page's branch ("initial" or a branch text), decoded
  // anew on each call. Not for concurrent use.
  std::optional<Record> find(std::string_view canonical, std::string_view branch);
  size_t size() const { return keys_.size(); }

 private:
  const Archive* arc_;
  // Key → the records filed under it in the order seen: document record
  // numbers, then -1 - n for collection-log record n. The first that decodes
  // is the old record.
  std::unordered_map<std::string, std::vector<int64_t>> keys_;
  json::od::parser parser_;
};

// The display condition of one record: its display observation's notice,
// else "unknown" without page text, else the notice read from its page text
// followed by " (履歴本文より照合)".
std::string displayWarningFor(const Record& r);

// The profile of one observation `current` (made at `at`) against `old`.
DiffProfile diffProfile(std::string_view at, const Record& old, const Record& current);

// True for the category filters the report accepts: "", "all" and each category.
bool validDiffCategory(std::string_view category);
// The profile limit of a query text (empty when absent): 1–250 as given; any
// other or unreadable text gives kDefaultProfileLimit.
int profileLimit(std::string_view text);

// The profiles of every page's latest branch audit and latest text recheck,
// newest first (equal times by URL), filtered by `category` ("" or "all":
// every one), at most `limit`. Fails on an unknown category.
Result<DiffReport> allDiffProfiles(const Archive* arc, int limit, std::string_view category);
// The same answer from the profiles kept beside the archive: made once per
// archive and, for what it observed since (collected pages, audits), again
// only for the pages that touched.
Result<DiffReport> indexedDiffProfiles(const Archive* arc, int limit, std::string_view category);

void toJson(JsonWriter& w, const DiffProfile& p);
void toJson(JsonWriter& w, const DiffReport& r);

}  // namespace tov
