/*
 * Checks a collected page against the archive, applies it in memory and appends it to the
 * collection log. Checking and applying are separate steps so that a writer can put the append
 * between them, while applyDelta runs both at once.
 */
#include "archive/delta_log.h"

#include "core/files.h"
#include "core/urls.h"

namespace tov {

Error checkDelta(const Archive& arc, const std::string& url, const List<Record>& records) {
  if (!normalizeURL(url) || records.empty() || records.size() > 5) {
    return Error::msg("deltaのURLまたはレコード数が不正");
  }
  std::string canonical = canonicalURL(url);
  auto entry = arc.EntryIndex.find(canonical);
  if (entry == arc.EntryIndex.end()) return Error::msg("未登録URLのdelta");
  // A page is collected at most once, so a second delta for the same canonical URL is refused.
  if (arc.Completed.count(canonical)) return Error::msg("同一URLが二重収集されています");
  for (const Record& r : records) {
    if (canonicalURL(r.url) != canonical || r.jpLines.empty()) return Error::msg("deltaのJP本文が不正");
  }
  return Error();
}

Error applyDelta(Archive& arc, const std::string& url, const List<Record>& records, const std::string& at) {
  TOV_RETURN_IF_ERROR(checkDelta(arc, url, records));
  applyCheckedDelta(arc, Delta{url, records, at});
  return Error();
}

void applyCheckedDelta(Archive& arc, const Delta& d) {
  std::string canonical = canonicalURL(d.url);
  auto entry = arc.EntryIndex.find(canonical);
  arc.Completed.insert(canonical);
  // The lookup result is used without an end check, which holds only for a delta that checkDelta
  // accepted. Applying one twice would also raise CompletedEntries twice.
  arc.Entries[entry->second].saved = true;
  ++arc.CompletedEntries;
  arc.Added.push_back(d);
  for (const Record& r : d.records) arc.DeltaRecords.push_back(r);
}

Error appendDelta(const std::string& folder, const std::string& active, const std::string& url,
                  const List<Record>& records, const std::string& at) {
  JsonWriter w;
  toJson(w, Delta{url, records, at});
  std::string line = w.take();
  line += '\n';
  return appendLine(activeFile(folder, active, ".ndjson"), line, /*sync=*/true);
}

std::string activeFile(const std::string& folder, const std::string& active, std::string_view suffix) {
  return joinPath(folder, active + std::string(suffix));
}

}  // namespace tov
