/*
 * Converts the registry's records to and from JSON, with a toJson and a decode overload for each
 * record, list and map. Writing goes from container to record to optionalField, which leaves out
 * empty members. Reading goes through json::forEachField or json::forEachElement, whose callback
 * passes each member or element to the decoder for its type. Container decoders clear their target
 * first, but record decoders assign just the members they meet, so a reused record has to be reset
 * by its caller.
 */
#include "registry/registry_records.h"

namespace tov {

namespace od = json::od;

namespace {

// Absent and empty are the same thing to a reader: a record with an empty originPage is written
// without the key and decodes back to "".
void optionalField(JsonWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.field(key, v);
}

// Zero stands for absent here; a negative value would still be written.
void optionalField(JsonWriter& w, std::string_view key, int v) {
  if (v != 0) w.field(key, v);
}

template <class T>
Error decodeList(od::value& v, std::vector<T>* out) {
  // Clearing before the read is what lets a null or an early failure leave an empty list instead
  // of the previous contents.
  out->clear();
  return json::forEachElement(v, [&](od::value& el) {
    // The element joins the list before it is decoded, so one that fails stays in with the members
    // read so far: [{"url":"a"},{"url":"b","title":7}] leaves two records, the second with its url
    // alone.
    out->emplace_back();
    return decode(el, &out->back());
  });
}

template <class T>
void writeList(JsonWriter& w, const std::vector<T>& items) {
  w.beginArray();
  for (const auto& item : items) toJson(w, item);
  w.endArray();
}

}  // namespace

// url, title and type are written even when empty, and the key order is fixed, so equal records
// give equal bytes.
void toJson(JsonWriter& w, const SourcePage& p) {
  w.beginObject().field("url", p.url).field("title", p.title).field("type", p.type);
  optionalField(w, "originPage", p.originPage);
  optionalField(w, "queuedAt", p.queuedAt);
  w.endObject();
}

void toJson(JsonWriter& w, const CharacterRow& c) {
  w.beginObject()
      .field("key", c.key)
      .field("name", c.name)
      .field("pageId", c.pageId)
      .field("pageUrl", c.pageUrl);
  optionalField(w, "siteCharacterId", c.siteCharacterId);
  optionalField(w, "source", c.source);
  optionalField(w, "dbKeyStatus", c.dbKeyStatus);
  optionalField(w, "keyKind", c.keyKind);
  optionalField(w, "autoRegisteredAt", c.autoRegisteredAt);
  w.endObject();
}

// The six counters vanish at 0, while the last six members are written whatever they hold. An
// all-zero entry therefore still shows scanned, transcriptLinks and sourceLinks as 0.
void toJson(JsonWriter& w, const ScanEntry& s) {
  w.beginObject();
  optionalField(w, "newTranscriptUrls", s.newTranscriptUrls);
  optionalField(w, "existingTranscriptUrls", s.existingTranscriptUrls);
  optionalField(w, "newSourcePages", s.newSourcePages);
  optionalField(w, "existingSourcePages", s.existingSourcePages);
  optionalField(w, "recognizedSourceLinks", s.recognizedSourceLinks);
  optionalField(w, "ignoredLinks", s.ignoredLinks);
  w.field("at", s.at)
      .field("method", s.method)
      .field("note", s.note)
      .field("scanned", s.scanned)
      .field("transcriptLinks", s.transcriptLinks)
      .field("sourceLinks", s.sourceLinks)
      .endObject();
}

// The list templates are local to this source file, so these plain overloads are what other code
// can call.
void toJson(JsonWriter& w, const std::vector<SourcePage>& pages) { writeList(w, pages); }

void toJson(JsonWriter& w, const std::vector<CharacterRow>& rows) { writeList(w, rows); }

void toJson(JsonWriter& w, const std::map<std::string, ScanEntry>& scans) {
  w.beginObject();
  // std::map iterates in key order, so the text does not depend on the order in which entries were
  // read or added.
  for (const auto& [url, entry] : scans) {
    w.key(url);
    toJson(w, entry);
  }
  w.endObject();
}

void toJson(JsonWriter& w, const RawObjectList& list) {
  w.beginArray();
  // The text goes out as it stands, so each item must already be one complete JSON object; decode
  // below admits nothing else.
  for (const auto& item : list.items) w.raw(item);
  w.endArray();
}

Error decode(od::value& v, SourcePage* out) {
  return json::forEachField(v, [&](std::string_view key, od::value& val) -> Error {
    if (key == "url") return json::decode(val, &out->url);
    if (key == "title") return json::decode(val, &out->title);
    if (key == "type") return json::decode(val, &out->type);
    if (key == "originPage") return json::decode(val, &out->originPage);
    if (key == "queuedAt") return json::decode(val, &out->queuedAt);
    // Without this check a malformed unknown member could pass unnoticed; with it,
    // {"url":"u","extra":[1,}]} is an error although the value of extra is dropped.
    return json::validate(val);
  });
}

// The keys must match those toJson writes for the same record. A member handled on one side alone
// would be lost at the next decode and rewrite.
Error decode(od::value& v, CharacterRow* out) {
  return json::forEachField(v, [&](std::string_view key, od::value& val) -> Error {
    if (key == "key") return json::decode(val, &out->key);
    if (key == "name") return json::decode(val, &out->name);
    if (key == "pageId") return json::decode(val, &out->pageId);
    if (key == "pageUrl") return json::decode(val, &out->pageUrl);
    if (key == "siteCharacterId") return json::decode(val, &out->siteCharacterId);
    if (key == "source") return json::decode(val, &out->source);
    if (key == "dbKeyStatus") return json::decode(val, &out->dbKeyStatus);
    if (key == "keyKind") return json::decode(val, &out->keyKind);
    if (key == "autoRegisteredAt") return json::decode(val, &out->autoRegisteredAt);
    return json::validate(val);
  });
}

// The integer members accept JSON integers only: "3" and 1.5 both fail the whole entry.
Error decode(od::value& v, ScanEntry* out) {
  return json::forEachField(v, [&](std::string_view key, od::value& val) -> Error {
    if (key == "newTranscriptUrls") return json::decode(val, &out->newTranscriptUrls);
    if (key == "existingTranscriptUrls") return json::decode(val, &out->existingTranscriptUrls);
    if (key == "newSourcePages") return json::decode(val, &out->newSourcePages);
    if (key == "existingSourcePages") return json::decode(val, &out->existingSourcePages);
    if (key == "recognizedSourceLinks") return json::decode(val, &out->recognizedSourceLinks);
    if (key == "ignoredLinks") return json::decode(val, &out->ignoredLinks);
    if (key == "at") return json::decode(val, &out->at);
    if (key == "method") return json::decode(val, &out->method);
    if (key == "note") return json::decode(val, &out->note);
    if (key == "scanned") return json::decode(val, &out->scanned);
    if (key == "transcriptLinks") return json::decode(val, &out->transcriptLinks);
    if (key == "sourceLinks") return json::decode(val, &out->sourceLinks);
    return json::validate(val);
  });
}

Error decode(od::value& v, std::vector<SourcePage>* out) { return decodeList(v, out); }

Error decode(od::value& v, std::vector<CharacterRow>* out) { return decodeList(v, out); }

Error decode(od::value& v, std::map<std::string, ScanEntry>* out) {
  out->clear();
  return json::forEachField(v, [&](std::string_view key, od::value& val) {
    // A repeated key replaces the earlier entry, as in any JSON object read.
    ScanEntry& entry = (*out)[std::string(key)];
    // For a repeated key the map returns the entry already filled, and decode would leave members
    // missing from the second object untouched. After
    // {"z":{"scanned":1,"note":"x"},"z":{"scanned":3}} the note would still be "x".
    entry = ScanEntry();
    return decode(val, &entry);
  });
}

Error decode(od::value& v, RawObjectList* out) {
  out->items.clear();
  return json::forEachElement(v, [&](od::value& el) -> Error {
    od::json_type t;
    if (auto e = el.type().get(t)) return json::parserError(e);
    // The type is checked before the text is taken, so a number, an array or a null inside the
    // list fails here instead of being stored as a history item.
    if (t != od::json_type::object) return json::typeError("オブジェクト", el);
    std::string_view text;
    TOV_RETURN_IF_ERROR(json::raw(el, &text));
    // This copies the characters into an owned string, so the list does not depend on the buffer
    // the view points into.
    out->items.emplace_back(text);
    return Error();
  });
}

}  // namespace tov
