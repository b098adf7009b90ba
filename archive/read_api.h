// What the read routes compute from an archive: counts, the filtered page
// list, the records and audits of one page, and the character names.
// Callers hold at least the read lock of the server.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.h"

namespace tov {

struct ArchiveCounts {
  int64_t queue = 0;
  int64_t done = 0;
  int64_t pending = 0;
  int64_t records = 0;
  int64_t branchAudits = 0;
  int64_t people = 0;
};
// All zero without an archive.
ArchiveCounts archiveCounts(const Archive* arc);

// A query parameter read as a decimal integer (an optional "+" allowed);
// nothing when absent or for any other text.
std::optional<int64_t> parseQueryInt(const std::string* s);

struct EventsQuery {
  int64_t offset = 0;
  int64_t limit = 80;
  bool byEventAndCharacter = false;  // a parameter "event" or "character" was given
  std::string event;
  std::string character;
  std::string q;
  bool pendingOnly = false;
};
// Reads the query parameters through `get` (nullptr when absent).
EventsQuery parseEventsQuery(const std::function<const std::string*(std::string_view)>& get);

struct EventsPage {
  int64_t total = 0;
  std::vector<Entry> items;
};
// Matching pages, uncollected first, then by URL; the requested window.
EventsPage eventsFiltered(const Archive* arc, const EventsQuery& q);

// The body of the record route for one canonical URL.
std::string recordBody(const Archive& arc, const std::string& canonical);

// The distinct non-empty character names in ascending byte order.
std::vector<std::string> characterNames(const Archive* arc);

}  // namespace tov
