/*
 * Answers a library query by checking its parameters, searching the records' text index once if
 * body or speaker words are given, and then filtering, sorting and paging the archive's entries.
 * The entry index ties the steps together: match counts, lower-level search data and the row list
 * all use the position in arc.Entries. Matches keep only the places of their preview lines, so
 * records are fetched just for the rows of the requested page. The branch-audit index is built at
 * most once per query, when a filter or a saved row first needs it.
 */
#include "reports/library_index.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "archive/recheck_eligibility.h"
#include "core/text.h"
#include "core/urls.h"
#include "core/url_classes.h"
#include "reports/stored_records.h"

namespace tov {

namespace {

constexpr std::string_view kLibraryNote =
    "人物名は人物ページへの掲載関係です。話者候補検索は保存済みJP近傍の未監査候補のみ。"
    "いずれも本人発言・ゲーム原本との一致を証明しません。";
constexpr std::string_view kLibraryEmptyNote = "原典JSONを取り込むと索引を表示できます。";
constexpr std::string_view kPreviewJoin = " ／ ";
constexpr std::string_view kUnexamined = "unexamined";
constexpr std::string_view kUnsavedLabel = "未監査";

constexpr std::array<std::string_view, 5> kKinds = {"all", "support", "scenario", "character", "unclassified"};
constexpr std::array<std::string_view, 3> kSavedStates = {"all", "saved", "pending"};
constexpr std::array<std::string_view, 7> kAuditClasses = {
    "all", "verified", "unexamined", "content-diff", "control-issue", "single-control", "no-visible-controls"};
constexpr std::array<std::string_view, 3> kSorts = {"url", "title", "pending"};

template <size_t N>
bool oneOf(std::string_view v, const std::array<std::string_view, N>& allowed) {
  // An empty value passes because an absent parameter means no filter, or the default order in the
  // case of the sort.
  return v.empty() || std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// A matching line or utterance kept for a preview: where its record is stored.
struct PreviewRef {
  // The record number in the hit counts within this origin's own list, so it cannot be resolved
  // without the origin.
  RecordOrigin origin = RecordOrigin::Document;
  TextHit hit;
};

// Matching lines of one page found by the body or speaker search.
struct Matches {
  // Counts every match, including those beyond the two kept for the preview.
  int64_t count = 0;
  uint8_t previews = 0;
  PreviewRef preview[2];  // the first two, in visiting order
};

// Match counts and preview places by entry index, over every record of a
// collected page, from the records' text index: the document's records, then
// the collection log's, then the branch log's, as a walk would visit them.
std::vector<Matches> searchRecords(const Archive& arc, const std::string& text, const std::string& speaker) {
  // One slot for each entry, so a page without matches simply keeps a count of zero.
  std::vector<Matches> out(arc.Entries.size());
  Archive::TextIndexes index = arc.textIndexes();
  const std::vector<int32_t>& documentEntries = arc.RecordEntries();
  // The meaning of a hit's item depends on the search: a position in the JP lines for text alone,
  // a position in the utterances once a speaker is given.
  auto find = [&](const RecordTextIndex& records) {
    return speaker.empty() ? records.linesContaining(text) : records.utterancesOf(speaker, text);
  };
  // Only collected pages with an entry can become rows (an entry is saved
  // exactly when its URL is in the completed set).
  auto count = [&](int64_t entry, RecordOrigin origin, const TextHit& hit) {
    // A negative entry means that the record belongs to no known page. It has to be rejected
    // before the cast, which would turn it into a huge index.
    if (entry < 0 || !arc.Entries[static_cast<size_t>(entry)].saved) return;
    Matches& m = out[static_cast<size_t>(entry)];
    m.count += 1;
    if (m.previews < 2) m.preview[m.previews++] = {origin, hit};
  };
  // The order of these passes decides the preview, because the first two hits of a page fill it. A
  // page with one document hit and three collected ones shows the document hit and the first
  // collected one.
  for (const TextHit& hit : find(*index.document)) count(documentEntries[hit.record], RecordOrigin::Document, hit);
  std::string key;
  // Logged records carry only their URL, so each hit is mapped to an entry through its canonical
  // form. The shared key string lets its buffer be reused between hits.
  auto logged = [&](const RecordTextIndex& records, const std::vector<Record>& list, RecordOrigin origin) {
    for (const TextHit& hit : find(records)) {
      key.assign(canonicalURLView(list[hit.record].url));
      auto it = arc.EntryIndex.find(key);
      count(it == arc.EntryIndex.end() ? -1 : static_cast<int64_t>(it->second), origin, hit);
    }
  };
  logged(*index.collected, arc.DeltaRecords, RecordOrigin::Collected);
  logged(*index.branch, arc.BranchRecords, RecordOrigin::Branch);
  return out;
}

// The preview of a page: its first two matching lines, each cut to
// kLibraryPreviewRunes characters, joined.
std::string previewOf(const Archive& arc, const Matches& m, bool speakerSearch) {
  std::vector<std::string> lines;
  for (uint8_t k = 0; k < m.previews; ++k) {
    const PreviewRef& p = m.preview[k];
    std::optional<Record> r = storedRecord(arc, p.origin, p.hit.record);
    // A record that cannot be fetched drops out of the preview but stays in the match count.
    if (!r) continue;
    std::string line;
    // Must be the same kind of search that produced the hits, since the item indexes a different
    // list in each case.
    if (speakerSearch) {
      const Utterance& u = r->utterances[p.hit.item];
      line = u.speaker.value_or("") + "（未監査）: " + u.text;
    } else {
      line = r->jpLines[p.hit.item];
    }
    // Cuts in place at a character boundary: for 130 characters of three bytes each, the first 125
    // take 375 bytes. In a speaker search the name and label count towards the limit.
    line.resize(firstRunes(line, kLibraryPreviewRunes).size());
    lines.push_back(std::move(line));
  }
  return joinStrings(lines, kPreviewJoin);
}

// The source kinds of a page, ascending.
std::vector<std::string> kindsOf(const Archive& arc, const std::string& canonical) {
  // A static empty list gives pages without sources something to bind to that outlives the
  // expression.
  static const std::vector<std::string> none;
  auto it = arc.SourceEvents().find(canonical);
  std::set<std::string> kinds = collectionSourceKinds(it == arc.SourceEvents().end() ? none : it->second.items());
  return {kinds.begin(), kinds.end()};
}

}  // namespace

void toJson(JsonWriter& w, const LibraryResult& r) {
  w.beginObject().field("url", r.URL).field("title", r.Title);
  if (!r.Name.empty()) w.field("name", r.Name);
  w.field("saved", r.Saved).key("kinds").beginArray();
  for (const std::string& k : r.Kinds) w.string(k);
  w.endArray().field("auditStatus", r.AuditStatus).field("auditLabel", r.AuditLabel);
  if (r.MatchedLines != 0) w.field("matchedLines", r.MatchedLines);
  if (!r.Preview.empty()) w.field("preview", r.Preview);
  w.endObject();
}

void toJson(JsonWriter& w, const LibraryPage& p) {
  w.beginObject().key("items").beginArray();
  for (const LibraryResult& r : p.items) toJson(w, r);
  w.endArray().field("matchedSaved", p.matchedSaved).field("note", p.note).field("total", p.total).endObject();
}

Result<LibraryPage> archiveLibrary(const Archive* arc, const LibraryQuery& q) {
  // Only the kind is trimmed before the check; the saved, audit and sort values must match
  // exactly.
  std::string kind(trimSpace(q.kind));
  if (!oneOf(kind, kKinds)) return Error::msg("不正な出典分類です");
  if (!oneOf(q.saved, kSavedStates)) return Error::msg("不正な収集状態です");
  if (!oneOf(q.audit, kAuditClasses)) return Error::msg("不正な監査分類です");
  if (!oneOf(q.sort, kSorts)) return Error::msg("不正な表示順です");
  int64_t offset = std::max<int64_t>(q.offset, 0);
  // A limit outside the range falls back to the default instead of being clamped, so 200 gives 60
  // rows and not 150.
  int64_t limit = q.limit >= 1 && q.limit <= kLibraryMaxLimit ? q.limit : kLibraryDefaultLimit;

  LibraryPage page;
  if (!arc) {
    page.note = kLibraryEmptyNote;
    return page;
  }
  page.note = kLibraryNote;
  // Treats "all" like an absent kind, so the loop needs to test only for emptiness.
  if (kind == "all") kind.clear();
  std::string audit = q.audit == "all" ? "" : q.audit;
  std::string event = toLower(trimSpace(q.event));
  std::string character = toLower(trimSpace(q.character));
  std::string text = toLower(trimSpace(q.text));
  std::string speaker = toLower(trimSpace(q.speaker));
  // Words made up of blanks are empty after trimming and count as no search. The matches then stay
  // an empty vector, so they may be indexed only when this is true.
  bool search = !text.empty() || !speaker.empty();
  std::vector<Matches> matches;
  if (search) matches = searchRecords(*arc, text, speaker);

  const Archive::SearchIndex& index = arc->search();
  std::optional<AuditIndex> audits;
  if (!audit.empty()) audits.emplace(arc);
  std::vector<uint32_t> rows;
  for (size_t i = 0; i < arc->Entries.size(); ++i) {
    const Entry& e = arc->Entries[i];
    if ((q.saved == "saved" && !e.saved) || (q.saved == "pending" && e.saved)) continue;
    if (!kind.empty()) {
      std::vector<std::string> kinds = kindsOf(*arc, e.url);
      if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) continue;
    }
    if (!event.empty() && !contains(index.titleURL(i), event)) continue;
    if (!character.empty() && !contains(index.names(i), character)) continue;
    if (search && matches[i].count == 0) continue;
    // An audit filter drops unsaved pages even when it asks for "unexamined", although their rows
    // show that status when no audit filter is set.
    if (!audit.empty() && (!e.saved || classifyBranchEvidence(audits->page(e.url)).Status != audit)) continue;
    rows.push_back(static_cast<uint32_t>(i));
  }

  auto byURL = [&](uint32_t a, uint32_t b) { return index.rank[a] < index.rank[b]; };
  if (q.sort == "title") {
    std::sort(rows.begin(), rows.end(), [&](uint32_t a, uint32_t b) {
      const std::string& ta = arc->Entries[a].title;
      const std::string& tb = arc->Entries[b].title;
      // Equal titles fall back to the URL rank. Without it their order would be unspecified and
      // rows could move between pages of the answer.
      return ta != tb ? ta < tb : byURL(a, b);
    });
  } else if (q.sort == "pending") {
    std::sort(rows.begin(), rows.end(), [&](uint32_t a, uint32_t b) {
      bool sa = arc->Entries[a].saved, sb = arc->Entries[b].saved;
      // Returns true when the first page is unsaved and the second is not, which puts pending
      // pages first.
      return sa != sb ? !sa : byURL(a, b);
    });
  } else {
    std::sort(rows.begin(), rows.end(), byURL);
  }

  page.total = static_cast<int64_t>(rows.size());
  for (uint32_t i : rows) page.matchedSaved += arc->Entries[i].saved ? 1 : 0;
  // An offset past the end becomes the total and yields an empty page. With 130 rows, offset 120
  // and limit 60, rows 120 to 129 are returned.
  int64_t from = std::min(offset, page.total);
  int64_t to = std::min(page.total, from + limit);
  for (int64_t k = from; k < to; ++k) {
    size_t i = rows[static_cast<size_t>(k)];
    const Entry& e = arc->Entries[i];
    LibraryResult r;
    r.URL = e.url;
    r.Title = e.title;
    r.Name = e.name;
    r.Saved = e.saved;
    r.Kinds = kindsOf(*arc, e.url);
    if (e.saved) {
      // One pass over the audit lists serves every row; a scan per row would read them all each time.
      if (!audits) audits.emplace(arc);
      ReviewCoverage c = classifyBranchEvidence(audits->page(e.url));
      r.AuditStatus = std::move(c.Status);
      r.AuditLabel = std::move(c.Label);
    } else {
      r.AuditStatus = kUnexamined;
      r.AuditLabel = kUnsavedLabel;
    }
    if (search) {
      r.MatchedLines = matches[i].count;
      r.Preview = previewOf(*arc, matches[i], !speaker.empty());
    }
    page.items.push_back(std::move(r));
  }
  return page;
}

}  // namespace tov
