/*
 * Puts two fixed listing pages into the archive's source queue, and clears their scan entries so
 * that they count as unscanned again. Both operations work inside a metadataEdit callback that
 * reads the stored fields, changes them and writes them back. The callback fills a result outside
 * itself, which is returned only when the edit succeeded. The JSON functions then turn that result
 * into the response or the diagnostic details.
 */
#include "registry/material_indexes.h"

#include <map>
#include <set>

#include "core/clock.h"
#include "core/urls.h"

namespace tov {

// Built on the first call and shared from then on, so the reference stays valid for the rest of
// the program.
const std::vector<SourcePage>& materialEntryPoints() {
  static const std::vector<SourcePage> points{
      {sourceOrigin() + "/jp/cards", "サポートカード一覧", "support", "", ""},
      {sourceOrigin() + "/jp/events", "イベントシナリオ一覧", "scenario", "", ""},
  };
  return points;
}

void toJson(JsonWriter& w, const MaterialSeeding& s) {
  w.beginObject().key("existing");
  toJson(w, s.existing);
  w.key("new");
  toJson(w, s.added);
  w.endObject();
}

std::string seedingDetails(const MaterialSeeding& s) {
  JsonWriter w;
  w.beginObject().key("added");
  toJson(w, s.added);
  w.key("alreadyRegistered");
  toJson(w, s.existing);
  w.field("kind", s.kind).endObject();
  return w.take();
}

Result<MaterialSeeding> seedMaterialIndexes(ArchiveSlot slot, const std::vector<std::string>& kinds) {
  MaterialSeeding result;
  // Only the first element counts: {} and {""} both give "materials", while {"support"} selects
  // one page.
  result.kind = kinds.empty() || kinds[0].empty() ? "materials" : kinds[0];
  if (result.kind != "materials" && result.kind != "support" && result.kind != "scenario") {
    return Error::msg("自動登録する資料分類が不正です");
  }
  Error err = metadataEdit(slot, [&](EditableRoot& root) -> Error {
    // Cleared at the start so that a repeated run of the callback would not add to the lists of an
    // earlier one.
    result.added.clear();
    result.existing.clear();
    std::vector<SourcePage> pages;
    TOV_RETURN_IF_ERROR(root.read("sourceQueue", &pages));
    std::set<std::string> known;
    // Queued URLs are brought to canonical form, but the entry points are looked up as they stand,
    // so their URLs must already be canonical.
    for (const SourcePage& p : pages) known.insert(canonicalURL(p.url));
    for (const SourcePage& point : materialEntryPoints()) {
      if (result.kind != "materials" && point.type != result.kind) continue;
      if (known.count(point.url)) {
        result.existing.push_back(point);
        continue;
      }
      // A copy, because the shared entry point must stay without a time. It goes into the queue
      // first and is moved into the result after that.
      SourcePage page = point;
      page.queuedAt = now();
      pages.push_back(page);
      result.added.push_back(std::move(page));
    }
    // Written back even when every page was already registered, unlike the recheck below.
    root.write("sourceQueue", pages);
    return Error();
  });
  if (err) return err;
  return result;
}

void toJson(JsonWriter& w, const MaterialRecheck& r) {
  w.beginObject().stringList("requeued", r.requeued).endObject();
}

std::string recheckDetails(const MaterialRecheck& r) {
  JsonWriter w;
  toJson(w, r);
  return w.take();
}

Result<MaterialRecheck> recheckMaterialIndexes(ArchiveSlot slot) {
  MaterialRecheck result;
  Error err = metadataEdit(slot, [&](EditableRoot& root) -> Error {
    // Starts from an empty list, so the result holds only what this run requeued.
    result.requeued = List<std::string>::emptyList();
    std::map<std::string, ScanEntry> scans;
    RawObjectList history;
    TOV_RETURN_IF_ERROR(root.read("sourceScans", &scans));
    TOV_RETURN_IF_ERROR(root.read("sourceScanHistory", &history));
    for (const SourcePage& point : materialEntryPoints()) {
      auto it = scans.find(point.url);
      if (it == scans.end()) continue;
      // The old entry is serialised into the history before erase, which invalidates `it`.
      JsonWriter entry;
      entry.beginObject().key("previous");
      toJson(entry, it->second);
      entry.field("requeuedAt", now()).field("url", point.url).endObject();
      history.items.push_back(entry.take());
      scans.erase(it);
      result.requeued.push_back(point.url);
    }
    // Leaves before both writes, so neither field is touched when there was nothing to requeue.
    if (result.requeued.empty()) return Error();
    root.write("sourceScans", scans);
    root.write("sourceScanHistory", history);
    return Error();
  });
  if (err) return err;
  return result;
}

}  // namespace tov
