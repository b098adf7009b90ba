/*
 * Builds the archive's derived views on demand from its root, entries and records, and converts
 * the small JSON types. The decoded maps and the search index are filled once and then kept, so
 * Root and Entries must be complete before the first call that needs them. List members are cached
 * per key under a mutex instead, and each lookup compares them with the root's text. The text
 * index cache keeps the record indexes and calls back into the builders given here.
 */
#include "archive/archive.h"

#include <algorithm>

#include "core/text.h"

namespace tov {

namespace od = json::od;

namespace {

// Decodes a map from text to list of texts; failures keep whatever decoded,
// and an entry of the wrong type is an empty one that the entries after it
// follow.
void decodeStringListMap(const json::RawMap& root, std::string_view key, StringListMap* out) {
  auto it = root.find(key);
  if (it == root.end()) return;
  od::parser parser;
  (void)json::parseText(parser, it->second, [&](od::value& v) {
    return json::forEachField(v, [&](std::string_view k, od::value& val) -> Error {
      List<std::string> list;
      Error e = json::decode(val, &list);
      (*out)[std::string(k)] = std::move(list);
      // A type error is dropped so that the loop goes on to the next entry; any other error is
      // returned, and the entries stored so far stay in `out`.
      return is(e, json::kJsonType) ? Error() : e;
    });
  });
}

}  // namespace

const StringListMap& Archive::Owners() const {
  std::call_once(ownersOnce_, [&] { decodeStringListMap(Root, "eventOwners", &owners_); });
  return owners_;
}

const StringListMap& Archive::SourceEvents() const {
  std::call_once(sourceEventsOnce_, [&] { decodeStringListMap(Root, "sourceEvents", &sourceEvents_); });
  return sourceEvents_;
}

std::shared_ptr<const StringListMember> Archive::builtListMember(std::string_view key) const {
  std::lock_guard lock(listMembersMu_);
  auto it = listMembers_.find(key);
  if (it == listMembers_.end()) return nullptr;
  auto root = Root.find(key);
  // A cached member counts only while it stands for the root's present text. A key absent from the
  // root is compared as empty text, the same way listMember() does it.
  return it->second->standsFor(root == Root.end() ? std::string_view() : root->second) ? it->second : nullptr;
}

Result<std::shared_ptr<const StringListMember>> Archive::listMember(std::string_view key) const {
  // Held during the build too, so concurrent callers wait and share one result. A failed build
  // returns before the insert, leaves the cache as it was and is tried again on the next call.
  std::lock_guard lock(listMembersMu_);
  auto root = Root.find(key);
  std::string_view text = root == Root.end() ? std::string_view() : root->second;
  if (auto it = listMembers_.find(key); it != listMembers_.end() && it->second->standsFor(text)) return it->second;
  TOV_ASSIGN_OR_RETURN(std::shared_ptr<const StringListMember> built, StringListMember::build(Root, key));
  listMembers_.insert_or_assign(std::string(key), built);
  return built;
}

void Archive::setListMember(std::string_view key, std::shared_ptr<const StringListMember> member) {
  std::lock_guard lock(listMembersMu_);
  listMembers_.insert_or_assign(std::string(key), std::move(member));
}

const Archive::SearchIndex& Archive::search() const {
  std::call_once(searchOnce_, [&] {
    size_t n = Entries.size();
    search_.start.reserve(n + 1);
    search_.namesAt.reserve(n);
    for (const Entry& e : Entries) {
      search_.start.push_back(static_cast<uint32_t>(search_.blob.size()));
      search_.blob += toLower(e.title + " " + e.url);
      search_.blob += ' ';
      // For title "A", URL "u" and name "n" the blob is "a u n": start is 0, namesAt is 4, and
      // titleURL() ends at 3, just before the separating space.
      search_.namesAt.push_back(static_cast<uint32_t>(search_.blob.size()));
      search_.blob += toLower(e.name);
    }
    // The closing offset gives the last entry a start[i + 1] as well.
    search_.start.push_back(static_cast<uint32_t>(search_.blob.size()));
    std::vector<uint32_t> byURL(n);
    for (size_t i = 0; i < n; ++i) byURL[i] = static_cast<uint32_t>(i);
    std::sort(byURL.begin(), byURL.end(), [&](uint32_t a, uint32_t b) { return Entries[a].url < Entries[b].url; });
    search_.rank.resize(n);
    // Inverts the sorted order. URLs c, a, b sort to byURL = 1, 2, 0, which gives rank = 2, 0, 1.
    for (size_t k = 0; k < n; ++k) search_.rank[byURL[k]] = static_cast<uint32_t>(k);
  });
  return search_;
}

std::shared_ptr<const RecordTextIndex> Archive::documentTextIndex() const {
  return textIndex_.document([&] {
    return buildRecordTextIndex(Records.size(), [&](size_t i, Record* r) {
      // One parser per building thread.
      thread_local od::parser parser;
      // The callback returns true when the record decoded, hence the negated error.
      return !json::parseWithin(parser, Records[i], buffers, [r](od::value& v) { return decode(v, r); });
    });
  });
}

Archive::TextIndexes Archive::textIndexes() const {
  TextIndexes out;
  out.document = documentTextIndex();
  // Slot 0 belongs to DeltaRecords and slot 1 to BranchRecords; each slot must keep getting the
  // same list, since its index is extended from what was built before.
  out.collected = textIndex_.appended(0, DeltaRecords);
  out.branch = textIndex_.appended(1, BranchRecords);
  return out;
}

const std::vector<int32_t>& Archive::RecordEntries() const {
  return textIndex_.recordEntries([&] {
    std::vector<int32_t> out(Records.size(), -1);
    // Bounded by both lists, so a record without a canonical URL keeps -1, as does one whose URL
    // has no entry.
    for (size_t i = 0; i < Records.size() && i < RecordURLs.size(); ++i) {
      auto it = EntryIndex.find(RecordURLs[i]);
      if (it != EntryIndex.end()) out[i] = static_cast<int32_t>(it->second);
    }
    return out;
  });
}

void toJson(JsonWriter& w, const Item& i) {
  w.beginObject().field("title", i.title).field("url", i.url).endObject();
}

void toJson(JsonWriter& w, const Entry& e) {
  w.beginObject().field("url", e.url).field("title", e.title);
  if (!e.name.empty()) w.field("name", e.name);
  w.field("saved", e.saved).endObject();
}

void toJson(JsonWriter& w, const Delta& d) {
  w.beginObject().field("url", d.url).key("records");
  // A null list is written as null and an empty one as [], so the two stay distinct in the output.
  if (d.records.isNull()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& r : d.records) toJson(w, r);
    w.endArray();
  }
  w.field("at", d.at).endObject();
}

Error decode(od::value& v, Item* out) {
  return json::forEachField(v, [&](std::string_view key, od::value& val) -> Error {
    if (key == "title") return json::decode(val, &out->title);
    if (key == "url") return json::decode(val, &out->url);
    // An unknown key is accepted, but its value is still validated and an error there is returned
    // like one from a known field.
    return json::validate(val);
  });
}

Error decode(od::value& v, Delta* out) {
  return json::forEachField(v, [&](std::string_view key, od::value& val) -> Error {
    if (key == "url") return json::decode(val, &out->url);
    if (key == "records") return decode(val, &out->records);
    if (key == "at") return json::decode(val, &out->at);
    return json::validate(val);
  });
}

Error decode(od::value& v, Catalog* out) {
  return json::forEachField(v, [&](std::string_view key, od::value& val) -> Error {
    if (key == "active") return json::decode(val, &out->active);
    return json::validate(val);
  });
}

}  // namespace tov
