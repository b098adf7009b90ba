/*
 * Converts the transcript record types to JSON and back. The writers emit keys in a fixed order
 * and keep the difference between null, empty and omitted values, while the readers take keys in
 * any order and fill the object they are given. Coverage values pass through as raw JSON text and
 * are not interpreted here. A key that is absent from the input leaves its member unchanged, so a
 * caller normally hands in a freshly made object.
 */
#include "archive/record.h"

namespace tov {

namespace od = json::od;

void toJson(JsonWriter& w, const Utterance& u) {
  w.beginObject().field("type", u.type).key("speaker");
  // An unknown speaker becomes null, while a speaker that is set but empty is still written as a
  // string. The reader keeps the same distinction.
  if (u.speaker) {
    w.string(*u.speaker);
  } else {
    w.null();
  }
  w.field("text", u.text).field("confidence", u.confidence).endObject();
}

void toJson(JsonWriter& w, const DisplayObservation& d) {
  w.beginObject()
      .field("preferenceNotice", d.preferenceNotice)
      .field("jpMarkersVisible", d.jpMarkersVisible)
      .field("outcomeLabelsVisible", d.outcomeLabelsVisible)
      .field("evidence", d.evidence)
      .endObject();
}

void toJson(JsonWriter& w, const Record& r) {
  w.beginObject()
      .field("url", r.url)
      .field("event", r.event)
      .field("text", r.text)
      .stringList("jpLines", r.jpLines);
  w.key("utterances");
  // A null list and an empty one are different values: the first is written as null, the second as
  // [].
  if (r.utterances.isNull()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& u : r.utterances) toJson(w, u);
    w.endArray();
  }
  w.field("branch", r.branch).field("capturedAt", r.capturedAt);
  // The stored text goes in without quoting or escaping, so it must be one complete JSON value or
  // the whole record becomes malformed.
  w.key("branchCoverage").raw(r.branchCoverage);
  w.field("parseVersion", r.parseVersion)
      .stringList("parseWarnings", r.parseWarnings)
      .stringList("reviewFlags", r.reviewFlags)
      .stringList("characterKeys", r.characterKeys)
      .stringList("characterNames", r.characterNames);
  if (!r.sourceRefs.empty()) w.stringList("sourceRefs", r.sourceRefs);
  if (!r.sourceAttribution.empty()) w.field("sourceAttribution", r.sourceAttribution);
  w.field("pageTitle", r.pageTitle);
  // Key and value stand under one condition, because a key written without a value would break the
  // object. Unlike branchCoverage, an empty text here leaves no trace in the output.
  if (!r.choiceCoverage.empty()) w.key("choiceCoverage").raw(r.choiceCoverage);
  if (r.displayContext) {
    w.key("displayContext");
    toJson(w, *r.displayContext);
  }
  w.endObject();
}

std::string recordJson(const Record& r) {
  JsonWriter w;
  toJson(w, r);
  return w.take();
}

Error decode(od::value& v, Utterance* out) {
  // Returns the first error met; the fields decoded before it stay in out, so out is not usable
  // after a failure.
  return json::forEachField(v, [&](std::string_view key, od::value& val) -> Error {
    if (key == "type") return json::decode(val, &out->type);
    if (key == "text") return json::decode(val, &out->text);
    if (key == "confidence") return json::decode(val, &out->confidence);
    if (key == "speaker") {
      bool isNull = false;
      // Null has to be tested before the string decode. If the test itself fails, control falls
      // through and the decode below decides the result.
      if (!val.is_null().get(isNull) && isNull) {
        // Clears a speaker that out may already hold, for instance from an earlier duplicate of
        // the key.
        out->speaker.reset();
        return Error();
      }
      std::string s;
      TOV_RETURN_IF_ERROR(json::decode(val, &s));
      out->speaker = std::move(s);
      return Error();
    }
    // Unknown keys are tolerated but their values are still checked. The on-demand parser reads
    // lazily, so malformed JSON in a skipped value could otherwise go unnoticed.
    return json::validate(val);
  });
}

Error decode(od::value& v, DisplayObservation* out) {
  return json::forEachField(v, [&](std::string_view key, od::value& val) -> Error {
    if (key == "preferenceNotice") return json::decode(val, &out->preferenceNotice);
    if (key == "jpMarkersVisible") return json::decode(val, &out->jpMarkersVisible);
    if (key == "outcomeLabelsVisible") return json::decode(val, &out->outcomeLabelsVisible);
    if (key == "evidence") return json::decode(val, &out->evidence);
    return json::validate(val);
  });
}

namespace {

// Keeps a value as its JSON text. The view from json::raw does not own its characters, so they are
// copied and the record can outlive the parsed input.
Error decodeRawOwned(od::value& v, std::string* out) {
  std::string_view r;
  TOV_RETURN_IF_ERROR(json::raw(v, &r));
  out->assign(r);
  return Error();
}

}  // namespace

Error decode(od::value& v, Record* out) {
  return json::forEachField(v, [&](std::string_view key, od::value& val) -> Error {
    // Dispatches on the first letter so that a key is compared with only a few names. An empty key
    // yields 0 instead of reading past its end. A key that matches nothing in its group, such as
    // "title" under 't', breaks out to the validation below. A new key must go under the case of
    // its own first letter, or it is skipped as unknown.
    switch (key.size() > 0 ? key[0] : 0) {
      case 'b':
        if (key == "branch") return json::decode(val, &out->branch);
        if (key == "branchCoverage") return decodeRawOwned(val, &out->branchCoverage);
        break;
      case 'c':
        if (key == "capturedAt") return json::decode(val, &out->capturedAt);
        if (key == "characterKeys") return json::decode(val, &out->characterKeys);
        if (key == "characterNames") return json::decode(val, &out->characterNames);
        if (key == "choiceCoverage") return decodeRawOwned(val, &out->choiceCoverage);
        break;
      case 'd':
        if (key == "displayContext") {
          bool isNull = false;
          // Null counts as absent and leaves displayContext as it was, whereas a null speaker
          // resets its member.
          if (!val.is_null().get(isNull) && isNull) return Error();
          // Decoded into a local first, so a failure halfway leaves no partly filled
          // displayContext in the record.
          DisplayObservation d;
          TOV_RETURN_IF_ERROR(decode(val, &d));
          out->displayContext = std::move(d);
          return Error();
        }
        break;
      case 'e':
        if (key == "event") return json::decode(val, &out->event);
        break;
      case 'j':
        if (key == "jpLines") return json::decode(val, &out->jpLines);
        break;
      case 'p':
        if (key == "parseVersion") return json::decode(val, &out->parseVersion);
        if (key == "parseWarnings") return json::decode(val, &out->parseWarnings);
        if (key == "pageTitle") return json::decode(val, &out->pageTitle);
        break;
      case 'r':
        if (key == "reviewFlags") return json::decode(val, &out->reviewFlags);
        break;
      case 's':
        if (key == "sourceRefs") return json::decode(val, &out->sourceRefs);
        if (key == "sourceAttribution") return json::decode(val, &out->sourceAttribution);
        break;
      case 't':
        if (key == "text") return json::decode(val, &out->text);
        break;
      case 'u':
        if (key == "url") return json::decode(val, &out->url);
        if (key == "utterances") return json::decodeList(val, &out->utterances);
        break;
    }
    return json::validate(val);
  });
}

Error decode(od::value& v, List<Record>* out) { return json::decodeList(v, out); }

}  // namespace tov
