// The in-memory archive: the imported document (kept as raw JSON) plus
// everything applied from the logs and the overlay since.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/branch_audit.h"
#include "archive/record.h"
#include "archive/text_recheck.h"
#include "core/bytes.h"
#include "core/json_read.h"

namespace tov {

// One queue entry of the document.
struct Item {
  std::string title;
  std::string url;
};

// One page as the API lists it (built by the loader, not stored).
struct Entry {
  std::string url;    // canonical
  std::string title;  // first queue title, white space collapsed
  std::string name;   // owners' names joined with "・"; omitted when empty
  bool saved = false;
};

// One line of the collection delta log.
struct Delta {
  std::string url;
  List<Record> records;
  std::string at;
};

// The content of active.json.
struct Catalog {
  std::string active;
};

// THREAD-SAFETY: an Archive is guarded by the server's lock; it is replaced as
// a whole on import, merge and overlay edits, and only ever added to otherwise.
struct Archive {
  std::string SourceName;
  std::string SourceSHA;
  // Raw JSON texts point into `buffers` (the document and the overlay).
  json::RawMap Root;
  std::vector<Item> Queue;
  std::unordered_set<std::string> Completed;
  // How many URLs of Completed have an entry (kept current by the loader and applyDelta).
  int64_t CompletedEntries = 0;
  // One entry per distinct canonical queue URL, in first-seen order.
  std::vector<Entry> Entries;
  std::unordered_map<std::string, size_t> EntryIndex;  // canonical URL → index in Entries
  std::vector<std::string_view> Records;               // raw document records
  std::vector<Record> DeltaRecords;
  std::vector<Record> BranchRecords;
  std::vector<BranchAuditDelta> BranchAudits;
  std::vector<BranchAuditDelta> AddedBranchAudits;
  std::vector<TextRecheckAudit> TextRechecks;
  std::vector<TextRecheckAudit> AddedTextRechecks;
  std::unordered_map<std::string, std::string_view> LegacyByBranch;  // "url|branch" → raw record
  std::vector<Delta> Added;
  std::unordered_map<std::string, List<std::string>> Owners;
  std::unordered_map<std::string, List<std::string>> SourceEvents;
  std::map<std::string, std::string> Names;
  int People = 0;
  json::RawMap Overlay;

  // Indexes built by the loader for the read routes.
  std::vector<std::string> RecordURLs;        // canonical URL of each raw record
  std::vector<std::string> EntrySearchText;   // per entry: lower-case title + " " + URL
  std::vector<std::string> EntrySearchNames;  // per entry: lower-case owner names
  std::vector<size_t> EntriesByURL;           // entry indexes in ascending URL order

  // Owned storage behind the raw views above.
  std::vector<std::shared_ptr<const Bytes>> buffers;

  const Entry* entry(const std::string& canonical) const {
    auto it = EntryIndex.find(canonical);
    return it == EntryIndex.end() ? nullptr : &Entries[it->second];
  }
};

void toJson(JsonWriter& w, const Item& i);
void toJson(JsonWriter& w, const Entry& e);
void toJson(JsonWriter& w, const Delta& d);
Error decode(json::od::value& v, Item* out);
Error decode(json::od::value& v, Delta* out);
Error decode(json::od::value& v, Catalog* out);

}  // namespace tov
