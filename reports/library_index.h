// The library index: every transcript page the archive knows, saved or not,
// filtered by title or URL, character pages, transcript words, speaker,
// linking source kind, collection state and branch-audit class, in a fixed
// order and paged. A pure read of the archive; callers hold at least the
// server's read lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "core/json_writer.h"
#include "core/result.h"

namespace tov {

// Default and largest page of the index.
inline constexpr int64_t kLibraryDefaultLimit = 60;
inline constexpr int64_t kLibraryMaxLimit = 150;
// Preview lines are cut to this many characters.
inline constexpr size_t kLibraryPreviewRunes = 125;

// The parameters of the index as the route received them (absent = empty).
struct LibraryQuery {
  std::string event;      // searched in title and URL
  std::string character;  // searched in the character-page names
  std::string text;       // searched in saved transcript lines
  std::string speaker;    // searched in speaker names of saved utterances
  std::string kind;       // all, support, scenario, character, unclassified
  std::string saved;      // all, saved, pending
  std::string audit;      // all or a branch-audit class
  std::string sort;       // url, title, pending
  int64_t offset = 0;
  int64_t limit = kLibraryDefaultLimit;
};

// One row of the index.
struct LibraryResult {
  std::string URL;
  std::string Title;
  std::string Name;  // omitted when empty
  bool Saved = false;
  std::vector<std::string> Kinds;  // ascending; never empty
  std::string AuditStatus;
  std::string AuditLabel;
  int64_t MatchedLines = 0;  // omitted when 0
  std::string Preview;       // omitted when empty

  bool operator==(const LibraryResult&) const = default;
};

// The answer: rows passing every filter (`total`), how many of them are
// saved, the requested page and the fixed note.
struct LibraryPage {
  int64_t total = 0;
  int64_t matchedSaved = 0;
  std::vector<LibraryResult> items;
  std::string note;
};

void toJson(JsonWriter& w, const LibraryResult& r);
void toJson(JsonWriter& w, const LibraryPage& p);

// Validates the parameters (even without an archive), then builds the index
// of `arc`; without an archive the empty answer.
Result<LibraryPage> archiveLibrary(const Archive* arc, const LibraryQuery& q);

}  // namespace tov
