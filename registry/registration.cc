/*
 * Adds characters and source pages to the archive's metadata and lists the queued pages with their
 * scan state. The overloads that take a slot wrap metadataEdit as an editor and pass it to the
 * overloads that do the work. Those normalise and check the input before the edit begins, then
 * look for a duplicate and append. A duplicate is no error: it comes back with `created` false and
 * nothing written. Listing only reads, and gets its own JSON form.
 */
#include "registry/registration.h"

#include <map>

#include "core/clock.h"
#include "core/text.h"
#include "core/urls.h"
#include "registry/registry_records.h"
#include "core/url_classes.h"

namespace tov {

namespace {

// Followed by the page id, so page 1001 gets the key "tov_character_1001".
constexpr std::string_view kCharacterKeyPrefix = "tov_character_";

// Only the stored URLs are normalised here; the caller must pass `canonical` in canonical form
// already.
bool hasPage(const std::vector<SourcePage>& pages, const std::string& canonical) {
  for (const SourcePage& p : pages) {
    if (canonicalURL(p.url) == canonical) return true;
  }
  return false;
}

}  // namespace

// An exact, case-sensitive match, and an empty kind is refused. registerSource trims its input
// before asking.
bool validSourceKind(std::string_view kind) {
  return kind == "character" || kind == "support" || kind == "event" || kind == "scenario" || kind == "other";
}

void toJson(JsonWriter& w, const CharacterRegistration& r) {
  w.beginObject().field("created", r.created).field("key", r.key).field("status", r.status).endObject();
}

void toJson(JsonWriter& w, const SourceRegistration& r) {
  w.beginObject().field("created", r.created).field("url", r.url).endObject();
}

// The lambda may capture `slot` by reference because the editor is called before this function
// returns.
Result<CharacterRegistration> registerCharacter(ArchiveSlot slot, std::string_view url, std::string_view name) {
  return registerCharacter([&](const MetadataEditFn& edit) { return metadataEdit(slot, edit); }, url, name);
}

Result<SourceRegistration> registerSource(ArchiveSlot slot, std::string_view url, std::string_view title,
                                          std::string_view kind) {
  return registerSource([&](const MetadataEditFn& edit) { return metadataEdit(slot, edit); }, url, title, kind);
}

// Writes up to two fields in one edit: the character's row, and its page in the source queue so
// that it can be scanned. The row is marked as provisional and not yet matched.
Result<CharacterRegistration> registerCharacter(const RegistryEditor& editor, std::string_view rawURL,
                                                std::string_view rawName) {
  std::string url = canonicalURL(rawURL);
  std::string name(trimSpace(rawName));
  std::string id = pageID(url);
  // Counts characters rather than bytes: a name of two kanji takes six bytes in UTF-8 but has
  // length 2, and is accepted.
  size_t length = runeCount(name);
  if (id.empty() || length < 2 || length > 90) {
    return Error::msg("人物URLは /jp/character/数字、名前は2～90文字で指定してください");
  }
  CharacterRegistration result{true, std::string(kCharacterKeyPrefix) + id, "DB未照合・発話者未確定"};
  Error err = editor([&](EditableRoot& root) -> Error {
    // Set again inside the callback, so a repeated run would not keep a false from an earlier one.
    result.created = true;
    std::vector<CharacterRow> rows;
    TOV_RETURN_IF_ERROR(root.read("characters", &rows));
    for (const CharacterRow& row : rows) {
      // Either match is enough, so a row stored with another form of the URL is still found by its
      // page id. The queue is left alone in this case.
      if (row.pageUrl == url || row.pageId == id) {
        result.created = false;
        return Error();
      }
    }
    // Taken once, so the row and the queue entry carry the same time.
    std::string at = now();
    rows.push_back(CharacterRow{.key = result.key,
                                .name = name,
                                .pageId = id,
                                .pageUrl = url,
                                .siteCharacterId = id,
                                .source = "Windows版の人物登録",
                                .dbKeyStatus = "未照合",
                                .keyKind = "local-provisional",
                                .autoRegisteredAt = at});
    root.write("characters", rows);
    std::vector<SourcePage> pages;
    TOV_RETURN_IF_ERROR(root.read("sourceQueue", &pages));
    // The page may have been queued earlier as a plain source. Then only the row is added, and
    // `created` stays true.
    if (!hasPage(pages, url)) {
      pages.push_back(SourcePage{url, name, "character", sourceOrigin() + "/jp/characters", at});
      root.write("sourceQueue", pages);
    }
    return Error();
  });
  if (err) return err;
  return result;
}

Result<SourceRegistration> registerSource(const RegistryEditor& editor, std::string_view rawURL,
                                          std::string_view rawTitle, std::string_view rawKind) {
  std::string url = canonicalURL(rawURL);
  std::string title(trimSpace(rawTitle));
  std::string kind(trimSpace(rawKind));
  size_t length = runeCount(title);
  // The check is on the canonical URL, the same form that is compared and stored below.
  if (!validSourceURL(url) || length < 2 || length > 150) {
    return Error::msg("Tolvaneサイトの資料一覧/詳細URLとタイトルを指定してください");
  }
  if (!validSourceKind(kind)) return Error::msg("資料の分類が不正です");
  SourceRegistration result{true, url};
  Error err = editor([&](EditableRoot& root) -> Error {
    result.created = true;
    std::vector<SourcePage> pages;
    TOV_RETURN_IF_ERROR(root.read("sourceQueue", &pages));
    // The queued entry keeps its title and kind; the new ones are dropped.
    if (hasPage(pages, url)) {
      result.created = false;
      return Error();
    }
    pages.push_back(SourcePage{url, title, kind, "", now()});
    root.write("sourceQueue", pages);
    return Error();
  });
  if (err) return err;
  return result;
}

// Without an archive only an empty `items` and a `total` of 0 are written, so a reader must not
// rely on the count fields being there.
void toJson(JsonWriter& w, const SourcePagesListing& l) {
  auto counts = [&](std::string_view key, const std::vector<std::pair<std::string, int>>& byGroup) {
    w.key(key).beginObject();
    for (const auto& [group, n] : byGroup) w.field(group, n);
    w.endObject();
  };
  w.beginObject();
  if (l.archive) counts("byType", l.byType);
  w.key("items").beginArray();
  for (const auto& item : l.items) {
    w.beginObject()
        .field("scanned", item.scanned)
        .field("title", item.title)
        .field("type", item.type)
        .field("url", item.url)
        .endObject();
  }
  w.endArray();
  if (l.archive) {
    w.field("queued", l.queued).field("scanned", l.scanned);
    counts("scannedByType", l.scannedByType);
  }
  w.field("total", l.total).endObject();
}

// The group counts cover the whole queue, `total` covers what passes the filters, and `items` is
// also cut at `limit`. A null archive gives an empty listing with `archive` false.
SourcePagesListing sourcePages(const Archive* arc, std::string_view query, std::string_view kind, size_t limit) {
  SourcePagesListing out;
  if (!arc) return out;
  out.archive = true;
  std::vector<SourcePage> pages;
  std::map<std::string, ScanEntry> scans;
  (void)json::readField(arc->Root, "sourceQueue", &pages);
  (void)json::readField(arc->Root, "sourceScans", &scans);
  std::string q = toLower(trimSpace(query));
  std::string_view k = trimSpace(kind);
  // Starting from zero makes these groups appear even when no page belongs to them. The map also
  // fixes their order: character, other, scenario, support.
  std::map<std::string, int> byType{{"character", 0}, {"support", 0}, {"scenario", 0}, {"other", 0}};
  std::map<std::string, int> scannedByType = byType;
  for (const SourcePage& page : pages) {
    std::string group = sourceGroup(page.type);
    ++byType[group];
    // Scan entries are looked up by canonical URL, so a queue entry spelled differently still
    // finds its scan.
    bool scanned = scans.count(canonicalURL(page.url)) > 0;
    if (scanned) ++scannedByType[group];
    // Compared with the group and not with the stored type, so the filter takes the same names
    // that the counts use.
    if (!k.empty() && k != "all" && k != group) continue;
    // Query and text are both lowercased, and a match in either the title or the URL is enough.
    if (!q.empty() && !contains(toLower(page.title + " " + page.url), q)) continue;
    ++out.total;
    // With 120 matches and a limit of 50, `items` holds the first 50 in queue order while `total`
    // reaches 120.
    if (out.items.size() < limit) out.items.push_back({page.url, page.title, group, scanned});
  }
  // Counts every scan entry, including those whose page is not in the queue, so it can differ from
  // the sum of `scannedByType`.
  out.scanned = static_cast<int>(scans.size());
  out.queued = static_cast<int>(pages.size());
  out.byType.assign(byType.begin(), byType.end());
  out.scannedByType.assign(scannedByType.begin(), scannedByType.end());
  return out;
}

}  // namespace tov
