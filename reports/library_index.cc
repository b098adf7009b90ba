#include "reports/library_index.h"

#include <algorithm>
#include <array>
#include <unordered_map>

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
  return v.empty() || std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// Matching lines of one page found by the body or speaker search.
struct Matches {
  int64_t count = 0;
  std::vector<std::string> preview;  // at most two lines
};

void addPreview(Matches& m, std::string line) {
  if (m.preview.size() >= 2) return;
  std::string_view cut = firstRunes(line, kLibraryPreviewRunes);
  line.resize(cut.size());
  m.preview.push_back(std::move(line));
}

// Match counts and previews by entry index, over every record of a collected page.
std::unordered_map<size_t, Matches> searchRecords(const Archive& arc, const std::string& text,
                                                  const std::string& speaker) {
  std::unordered_map<size_t, Matches> out;
  std::string key;
  size_t entry = 0;  // the entry of the record just chosen
  RecordWalk walk;
  // Only collected pages with an entry can become rows (an entry is saved
  // exactly when its URL is in the completed set), so only their records are decoded.
  walk.wanted = [&](std::string_view canonical) {
    key.assign(canonical);
    auto it = arc.EntryIndex.find(key);
    if (it == arc.EntryIndex.end() || !arc.Entries[it->second].saved) return false;
    entry = it->second;
    return true;
  };
  forEachStoredRecord(arc, walk, [&](const Record& r, std::string_view, RecordOrigin) {
    Matches* m = nullptr;
    auto hit = [&]() -> Matches& {
      if (!m) m = &out[entry];
      m->count += 1;
      return *m;
    };
    if (!speaker.empty()) {
      for (const Utterance& u : r.utterances) {
        if (!u.speaker || !lowerContains(*u.speaker, speaker)) continue;
        if (!text.empty() && !lowerContains(u.text, text)) continue;
        Matches& found = hit();
        if (found.preview.size() < 2) addPreview(found, *u.speaker + "（未監査）: " + u.text);
      }
      return;
    }
    for (const std::string& line : r.jpLines) {
      if (!lowerContains(line, text)) continue;
      Matches& found = hit();
      if (found.preview.size() < 2) addPreview(found, line);
    }
  });
  return out;
}

// The source kinds of a page, ascending.
std::vector<std::string> kindsOf(const Archive& arc, const std::string& canonical) {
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
  std::string kind(trimSpace(q.kind));
  if (!oneOf(kind, kKinds)) return Error::msg("不正な出典分類です");
  if (!oneOf(q.saved, kSavedStates)) return Error::msg("不正な収集状態です");
  if (!oneOf(q.audit, kAuditClasses)) return Error::msg("不正な監査分類です");
  if (!oneOf(q.sort, kSorts)) return Error::msg("不正な表示順です");
  int64_t offset = std::max<int64_t>(q.offset, 0);
  int64_t limit = q.limit >= 1 && q.limit <= kLibraryMaxLimit ? q.limit : kLibraryDefaultLimit;

  LibraryPage page;
  if (!arc) {
    page.note = kLibraryEmptyNote;
    return page;
  }
  page.note = kLibraryNote;
  if (kind == "all") kind.clear();
  std::string audit = q.audit == "all" ? "" : q.audit;
  std::string event = toLower(trimSpace(q.event));
  std::string character = toLower(trimSpace(q.character));
  std::string text = toLower(trimSpace(q.text));
  std::string speaker = toLower(trimSpace(q.speaker));
  bool search = !text.empty() || !speaker.empty();
  std::unordered_map<size_t, Matches> matches;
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
    if (search && !matches.count(i)) continue;
    if (!audit.empty() && (!e.saved || classifyBranchEvidence(audits->page(e.url)).Status != audit)) continue;
    rows.push_back(static_cast<uint32_t>(i));
  }

  auto byURL = [&](uint32_t a, uint32_t b) { return index.rank[a] < index.rank[b]; };
  if (q.sort == "title") {
    std::sort(rows.begin(), rows.end(), [&](uint32_t a, uint32_t b) {
      const std::string& ta = arc->Entries[a].title;
      const std::string& tb = arc->Entries[b].title;
      return ta != tb ? ta < tb : byURL(a, b);
    });
  } else if (q.sort == "pending") {
    std::sort(rows.begin(), rows.end(), [&](uint32_t a, uint32_t b) {
      bool sa = arc->Entries[a].saved, sb = arc->Entries[b].saved;
      return sa != sb ? !sa : byURL(a, b);
    });
  } else {
    std::sort(rows.begin(), rows.end(), byURL);
  }

  page.total = static_cast<int64_t>(rows.size());
  for (uint32_t i : rows) page.matchedSaved += arc->Entries[i].saved ? 1 : 0;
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
    if (auto m = matches.find(i); m != matches.end()) {
      r.MatchedLines = m->second.count;
      r.Preview = joinStrings(m->second.preview, kPreviewJoin);
    }
    page.items.push_back(std::move(r));
  }
  return page;
}

}  // namespace tov
