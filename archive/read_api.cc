/*
 * Turns archive state into the answers of the read routes without changing it. Query text is first
 * parsed into an EventsQuery, where unusable numbers fall back to defaults, and eventsFiltered
 * then picks entry indexes, orders them and copies just the requested window. A record body is
 * written straight into one JSON object that joins the loaded document's records with those added
 * later. Functions that take an archive pointer accept null and give an empty result.
 */
#include "archive/read_api.h"

#include <charconv>
#include <optional>
#include <set>

#include "archive/audit_log.h"
#include "core/text.h"
#include "core/urls.h"

namespace tov {

ArchiveCounts archiveCounts(const Archive* arc) {
  ArchiveCounts c;
  if (!arc) return c;
  c.queue = static_cast<int64_t>(arc->Entries.size());
  c.done = arc->CompletedEntries;
  // Derived rather than counted, so queue = done + pending holds: 5 entries with 2 completed leave
  // 3.
  c.pending = c.queue - c.done;
  c.records = static_cast<int64_t>(arc->Records.size() + arc->DeltaRecords.size() + arc->BranchRecords.size());
  c.branchAudits = static_cast<int64_t>(arc->BranchAudits.size() + arc->AddedBranchAudits.size());
  c.people = arc->People;
  return c;
}

std::optional<int64_t> parseQueryInt(const std::string* s) {
  if (!s) return std::nullopt;
  int64_t v = 0;
  const char* begin = s->data();
  // from_chars rejects a leading "+", so it is stepped over here.
  if (!s->empty() && *begin == '+') ++begin;
  auto [end, ec] = std::from_chars(begin, s->data() + s->size(), v);
  // The whole text must be consumed: "12x" stops at the x and gives nothing, as do "+" alone and a
  // number too large for int64_t.
  if (ec != std::errc() || end != s->data() + s->size() || begin == s->data() + s->size()) return std::nullopt;
  return v;
}

namespace {

std::string filterText(const std::string* s) { return s ? toLower(trimSpace(*s)) : std::string(); }

}  // namespace

EventsQuery parseEventsQuery(const std::function<const std::string*(std::string_view)>& get) {
  EventsQuery q;
  auto offset = parseQueryInt(get("offset"));
  q.offset = offset && *offset > 0 ? *offset : 0;
  auto limit = parseQueryInt(get("limit"));
  // A limit outside 1..200 is replaced by 80, not clamped, so 201 gives 80.
  q.limit = limit && *limit >= 1 && *limit <= 200 ? *limit : 80;
  const std::string* event = get("event");
  const std::string* character = get("character");
  // Presence decides, not content: an empty "event=" also switches the matching mode, and q is
  // then ignored.
  q.byEventAndCharacter = event || character;
  q.event = filterText(event);
  q.character = filterText(character);
  q.q = filterText(get("q"));
  const std::string* pending = get("pending");
  q.pendingOnly = pending && *pending == "true";
  return q;
}

EventsPage eventsFiltered(const Archive* arc, const EventsQuery& q) {
  EventsPage page;
  if (!arc) return page;
  const Archive::SearchIndex& index = arc->search();
  auto matches = [&](size_t i) {
    if (q.byEventAndCharacter) return contains(index.titleURL(i), q.event) && contains(index.names(i), q.character);
    return contains(index.text(i), q.q);  // title + " " + URL + " " + names
  };
  // Separate lists put uncollected pages ahead of saved ones whatever their URLs. They hold entry
  // indexes, which also address the search index.
  std::vector<uint32_t> pending, saved;
  for (size_t i = 0; i < arc->Entries.size(); ++i) {
    bool isSaved = arc->Entries[i].saved;
    if ((q.pendingOnly && isSaved) || !matches(i)) continue;
    (isSaved ? saved : pending).push_back(static_cast<uint32_t>(i));
  }
  auto byURL = [&](uint32_t a, uint32_t b) { return index.rank[a] < index.rank[b]; };
  std::sort(pending.begin(), pending.end(), byURL);
  std::sort(saved.begin(), saved.end(), byURL);
  page.total = static_cast<int64_t>(pending.size() + saved.size());
  // Clamping the start first makes an offset past the end an empty window: offset 9 of 5 gives
  // 5..5.
  int64_t from = std::min(q.offset, page.total);
  int64_t to = std::min(from + q.limit, page.total);
  for (int64_t k = from; k < to; ++k) {
    // Positions run through pending and then saved. With 3 pending pages, k = 4 reads saved[1].
    size_t idx = k < static_cast<int64_t>(pending.size()) ? pending[static_cast<size_t>(k)]
                                                           : saved[static_cast<size_t>(k) - pending.size()];
    page.items.push_back(arc->Entries[idx]);
  }
  return page;
}

std::string recordBody(const Archive& arc, const std::string& canonical) {
  JsonWriter w;
  w.beginObject();
  auto audits = auditsForURL(&arc, canonical);
  w.key("branchAudits");
  if (audits.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& a : audits) toJson(w, a);
    w.endArray();
  }
  w.key("records");
  // The array is opened at the first match, so a page without records gets null rather than an
  // empty array.
  bool any = false;
  auto open = [&] {
    if (!any) w.beginArray();
    any = true;
  };
  // RecordURLs runs parallel to Records, whose stored JSON is written through unparsed; the later
  // lists hold Record values and are serialized.
  for (size_t i = 0; i < arc.RecordURLs.size(); ++i) {
    if (arc.RecordURLs[i] != canonical) continue;
    open();
    w.raw(arc.Records[i]);
  }
  for (const auto* list : {&arc.DeltaRecords, &arc.BranchRecords}) {
    for (const Record& r : *list) {
      if (canonicalURL(r.url) != canonical) continue;
      open();
      toJson(w, r);
    }
  }
  if (any) {
    w.endArray();
  } else {
    w.null();
  }
  w.key("textRechecks").beginArray();
  for (const auto& a : textRechecksForURL(&arc, canonical)) toJson(w, a);
  w.endArray();
  w.field("url", canonical).endObject();
  return w.take();
}

std::vector<std::string> characterNames(const Archive* arc) {
  // The set drops repeated names and supplies the order.
  std::set<std::string> names;
  if (arc) {
    for (const auto& [key, name] : arc->Names) {
      if (!name.empty()) names.insert(name);
    }
  }
  return {names.begin(), names.end()};
}

}  // namespace tov
