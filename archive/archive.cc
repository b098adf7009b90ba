#include "archive/archive.h"

namespace tov {

namespace od = json::od;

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
