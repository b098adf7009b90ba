/*
 * Picks the next unscanned page from the archive, then turns the links seen on it into changes to
 * six registry members. nextScanPage reads the stored page list and skips pages that already have
 * a scan entry. scanPageEdit loads what it needs into local copies, sorts links into transcripts,
 * source pages and ignored ones, and starts writing only after its last failure return. The
 * counters from that pass are saved under the page's canonical URL and feed the history line and
 * the summary JSON. Lookups compare canonical URLs, so two spellings of one address meet in one
 * entry.
 */
#include "runs/source_scan_edit.h"

#include <map>
#include <unordered_set>

#include "core/clock.h"
#include "core/text.h"
#include "core/urls.h"
#include "core/url_classes.h"

namespace tov {

namespace od = json::od;

namespace {

// The page id is appended to form the key of a person created from a page: id 12 gives
// "tov_character_12".
constexpr std::string_view kCharacterKeyPrefix = "tov_character_";

// `queue`: the collection queue as decoded items.
struct QueueList {
  std::vector<Item> items;
};
Error decode(od::value& v, QueueList* out) {
  return json::forEachElement(v, [&](od::value& el) {
    // The element is placed first and decoded there, so a decode error can leave a partly filled
    // last item; scanPageEdit returns on that error before it writes.
    out->items.emplace_back();
    return tov::decode(el, &out->items.back());
  });
}
void toJson(JsonWriter& w, const QueueList& q) {
  w.beginArray();
  for (const Item& item : q.items) tov::toJson(w, item);
  w.endArray();
}

// What an edit adds to the lists of `eventOwners` or `sourceEvents`
// (canonical URL → texts in first-seen order): only the lists it touches are
// decoded, and only those it changes are written again.
struct ListAdditions {
  // The lists as they stood before the edit. It must be set before the first add, which
  // dereferences it.
  std::shared_ptr<const StringListMember> member;
  // Working copies, kept even when nothing was added, so a URL linked twice is decoded once and
  // the second add sees the first one's value.
  std::map<std::string, List<std::string>> touched;
  // Whole lists, not just the new values. With {k1} stored, adding k5 puts {k1, k5} here; adding
  // k1 again puts nothing here.
  std::map<std::string, List<std::string>> changed;
  void add(const std::string& url, const std::string& value) {
    if (value.empty()) return;
    auto it = touched.find(url);
    if (it == touched.end()) {
      std::optional<List<std::string>> list = member->find(url);
      it = touched.emplace(url, list ? std::move(*list) : List<std::string>()).first;
    }
    if (addDistinct(it->second, value)) changed[url] = it->second;
  }
  // The member with the additions (itself without any).
  std::shared_ptr<const StringListMember> result() const { return changed.empty() ? member : member->with(changed); }
};

bool isIndexLink(std::string_view url) {
  // An exact comparison, so the caller passes the canonical form; anything below a listing, such
  // as /jp/cards/3, does not match.
  return url == sourceOrigin() + "/jp/cards" || url == sourceOrigin() + "/jp/events";
}

}  // namespace

int scanKindMinSeconds(std::string_view kind) {
  if (kind == "support") return 20;
  if (kind == "all" || kind == "character" || kind == "scenario" || kind == "other" || kind == "materials") return 30;
  return 0;
}

bool scanKindTakes(std::string_view kind, std::string_view type) {
  std::string group = sourceGroup(type);
  if (kind == "all") return true;
  // "materials" is a union of two groups rather than a group, so the equality below could not
  // answer for it.
  if (kind == "materials") return group == "support" || group == "scenario";
  return group == kind;
}

// Both members are decoded anew on each call, so pages and scan entries saved by the preceding
// edit count in the next choice.
std::optional<SourcePage> nextScanPage(const Archive& arc, std::string_view target, std::string_view kind,
                                       bool sourceURLOnly) {
  std::vector<SourcePage> pages;
  std::map<std::string, ScanEntry> scans;
  (void)json::readField(arc.Root, "sourceQueue", &pages);
  (void)json::readField(arc.Root, "sourceScans", &scans);
  std::string wanted = target.empty() ? "" : canonicalURL(target);
  for (const SourcePage& page : pages) {
    std::string url = canonicalURL(page.url);
    if (!wanted.empty() && url != wanted) continue;
    // scanPageEdit stores its entries under the canonical URL, so the stored spelling would miss
    // them.
    if (!scanKindTakes(kind, page.type) || scans.count(url)) continue;
    if (sourceURLOnly && !validSourceURL(page.url)) continue;
    return page;
  }
  return std::nullopt;
}

Error scanPageEdit(EditableRoot& root, const SourcePage& page, const sourceObservation& seen, ScanEntry* out) {
  QueueList queue;
  std::vector<CharacterRow> characters;
  std::map<std::string, ScanEntry> scans;
  std::vector<SourcePage> pages;
  // While the queue is the base archive's, its entries know its URLs: the
  // queue is decoded (and written back) only when a link adds to it.
  const Archive* base = root.holdsBaseText("queue") ? root.base() : nullptr;
  bool queueRead = !base;
  // A queue already changed under this root no longer matches the base archive's index, so it has
  // to be decoded up front.
  if (queueRead) TOV_RETURN_IF_ERROR(root.read("queue", &queue));
  TOV_RETURN_IF_ERROR(root.read("characters", &characters));
  ListAdditions owners, sources;
  TOV_ASSIGN_OR_RETURN(owners.member, root.listMember("eventOwners"));
  TOV_ASSIGN_OR_RETURN(sources.member, root.listMember("sourceEvents"));
  TOV_RETURN_IF_ERROR(root.read("sourceScans", &scans));
  TOV_RETURN_IF_ERROR(root.read("sourceQueue", &pages));

  std::unordered_set<std::string> knownSources, knownTranscripts;
  for (const SourcePage& p : pages) knownSources.insert(canonicalURL(p.url));
  knownTranscripts.reserve(queue.items.size());
  for (const Item& item : queue.items) knownTranscripts.insert(canonicalURL(item.url));
  // The set holds a queue decoded up front and the links added in this pass; the base index
  // answers for a queue not decoded yet. It goes on answering after the late read in the loop, so
  // the old items need not enter the set then.
  auto known = [&](const std::string& u) {
    return knownTranscripts.count(u) || (base && base->EntryIndex.count(u));
  };

  const std::string own = canonicalURL(page.url);
  const std::string id = pageID(own);
  const std::string at = now();
  std::string owner;
  // Without an id the page belongs to no person, and owner stays empty.
  if (!id.empty()) {
    for (const CharacterRow& row : characters) {
      // Either match is enough and the first row wins, so a row with an outdated URL is still
      // found by its id.
      if (row.pageId == id || canonicalURL(row.pageUrl) == own) {
        owner = row.key;
        break;
      }
    }
    // A page without a title creates no row; its transcripts then remember the page but get no
    // owner.
    if (owner.empty() && !page.title.empty()) {
      owner = std::string(kCharacterKeyPrefix) + id;
      characters.push_back(CharacterRow{.key = owner,
                                        .name = page.title,
                                        .pageId = id,
                                        .pageUrl = page.url,
                                        .siteCharacterId = id,
                                        .source = "Windows版人物ページ走査",
                                        .dbKeyStatus = "未照合",
                                        .keyKind = "local-provisional",
                                        .autoRegisteredAt = at});
    }
  }

  const std::string group = sourceGroup(page.type);
  ScanEntry e;
  for (const foundLink& link : seen.Links) {
    std::string u = canonicalURL(link.URL);
    // Transcripts are tested first and leave the loop, so they never reach the source page
    // counters. A new transcript linked twice counts as two links: one new, one existing.
    if (normalizeURL(u)) {
      ++e.transcriptLinks;
      if (known(u)) {
        ++e.existingTranscriptUrls;
      } else {
        // The stored items must be loaded before the first push, or the final write would replace
        // the queue with the new items alone.
        if (!queueRead) {
          TOV_RETURN_IF_ERROR(root.read("queue", &queue));
          queueRead = true;
        }
        queue.items.push_back(Item{collapseSpace(link.Title), u});
        knownTranscripts.insert(u);
        ++e.newTranscriptUrls;
      }
      sources.add(u, page.url);
      if (!owner.empty()) owners.add(u, owner);
      continue;
    }
    std::string kind = classifyLinkedSource(u);
    // Pages below a listing take the listing's group.
    if (kind.empty() && (group == "support" || group == "scenario") && startsWith(u, own + "/")) kind = group;
    bool index = isIndexLink(u);
    std::string_view text = trimSpace(link.Title);
    bool titled = text.size() >= 2;  // bytes: one Japanese character is enough
    // Stricter than the test for registering: a character link on a support page joins the
    // registry but is not recognized.
    bool recognized = !kind.empty() && titled && u != own && !index &&
                      (kind == group || group == "other" || group == "character");
    if (recognized) ++e.recognizedSourceLinks;
    if (!kind.empty() && titled && !index) {
      if (!knownSources.count(u)) {
        knownSources.insert(u);
        pages.push_back(SourcePage{u, std::string(text), kind, page.url, at});
        ++e.newSourcePages;
      } else if (recognized) {
        // A known page of a group that does not fit this one adds to no counter.
        ++e.existingSourcePages;
      }
    } else if (kind.empty()) {
      // Links with a class but no usable title, and index links, are not counted here, so the
      // counters need not add up to the number of links.
      ++e.ignoredLinks;
    }
  }
  // New pages of an unrelated group do not prevent this failure, and they are dropped with the
  // local copies.
  if (e.transcriptLinks == 0 && e.recognizedSourceLinks == 0) {
    return Error::msg("有効な本文リンク・対象分類の個別資料リンクが0件です。ページ構造を確認してください");
  }
  // A person page recognizes source links of any class, so it can pass the check above without a
  // single transcript.
  if (!id.empty() && e.transcriptLinks == 0) return Error::msg("人物ページのイベントURLが0件のため保存しません");

  e.at = at;
  e.method = "a[href]";
  e.note = "表示済みの通常リンクのみ。隠れたリンク・分岐の網羅は未検証";
  e.scanned = static_cast<int>(seen.Links.size());
  e.sourceLinks = e.newSourcePages;
  // This entry is what makes nextScanPage skip the page from now on.
  scans[own] = e;

  // When the queue was never decoded the local one is empty, and writing it would erase the stored
  // items.
  if (queueRead) root.write("queue", queue);
  root.write("characters", characters);
  root.write("sourceQueue", pages);
  // Written even when unchanged, as the edit writes every member it reads:
  // a member not yet in the edits' form takes it.
  root.setListMember("eventOwners", owners.result());
  root.setListMember("sourceEvents", sources.result());
  root.write("sourceScans", scans);
  *out = e;
  return Error();
}

std::string scanSavedLine(int done, int limit, const ScanEntry& e) {
  return format(
      "資料保存 %d/%d：表示リンク%d・本文URL候補%d（新規%d/登録済%d）・個別資料リンク%d（新規資料%d/登録済資料%d）・分類外リンク%d",
      {done, limit, e.scanned, e.transcriptLinks, e.newTranscriptUrls, e.existingTranscriptUrls,
       e.recognizedSourceLinks, e.newSourcePages, e.existingSourcePages, e.ignoredLinks});
}

std::string pageObservationDetails(const SourcePage& page, const sourceObservation& seen) {
  JsonWriter w;
  w.beginObject().field("category", sourceGroup(page.type)).key("linkSample").beginArray();
  // The sample stops at 20 while visibleLinks gives the full count: 35 links yield 20 samples and
  // the number 35.
  for (size_t i = 0; i < seen.Links.size() && i < 20; ++i) {
    // The kind below is the plain URL class without the listing rule of scanPageEdit, so
    // /jp/gallery/5 shows an empty kind even when it was registered as support.
    std::string u = canonicalURL(seen.Links[i].URL);
    w.beginObject()
        .field("kind", classifyLinkedSource(u))
        .field("title", firstRunes(seen.Links[i].Title, 72))
        .field("url", u)
        .endObject();
  }
  w.endArray()
      .field("pageTitle", firstRunes(seen.Title, 80))
      .field("ready", seen.Ready)
      .field("url", page.url)
      .field("visibleLinks", static_cast<int64_t>(seen.Links.size()))
      .endObject();
  return w.take();
}

std::string scanSummaryDetails(const SourcePage& page, const ScanEntry& e) {
  JsonWriter w;
  w.beginObject()
      .field("existingSourcePages", e.existingSourcePages)
      .field("existingTranscriptURLs", e.existingTranscriptUrls)
      .field("ignoredLinks", e.ignoredLinks)
      .field("kind", sourceGroup(page.type))
      .field("newSourcePages", e.newSourcePages)
      .field("newTranscriptURLs", e.newTranscriptUrls)
      .field("recognizedSourceLinks", e.recognizedSourceLinks)
      .field("transcriptLinks", e.transcriptLinks)
      .field("url", page.url)
      .field("visibleLinks", e.scanned)
      .endObject();
  return w.take();
}

}  // namespace tov
