/*
 * Supplies the page probe scripts and turns their JSON answers into structs. Each decode overload
 * walks the fields of one object, stores the names it knows and hands the others to
 * json::validate, so a field missing from the answer leaves its member as it was. pageAddressKey
 * reduces an address to the form used for comparison.
 */
#include "browser/page_capture.h"

#include "browser/probes_embedded.h"
#include "core/json_writer.h"
#include "core/urls.h"

namespace tov {
namespace {

Error decodeStrings(json::od::value& v, std::vector<std::string>* out) {
  // Decodes into a local list first, so *out keeps its old contents when decoding fails.
  List<std::string> list;
  TOV_RETURN_IF_ERROR(json::decode(v, &list));
  *out = std::move(list.items());
  return Error();
}

}  // namespace

Error decode(json::od::value& v, renderedState* out) {
  return json::forEachField(v, [&](std::string_view key, json::od::value& f) -> Error {
    if (key == "text") return json::decode(f, &out->Text);
    if (key == "title") return json::decode(f, &out->Title);
    if (key == "location") return json::decode(f, &out->Location);
    if (key == "ready") return json::decode(f, &out->Ready);
    if (key == "textJPMarkers") return json::decode(f, &out->TextJPMarkers);
    if (key == "domJPMarkers") return json::decode(f, &out->DOMJPMarkers);
    if (key == "domJPLines") return decodeStrings(f, &out->DOMJPLines);
    return json::validate(f);
  });
}

Error decode(json::od::value& v, foundLink* out) {
  return json::forEachField(v, [&](std::string_view key, json::od::value& f) -> Error {
    if (key == "url") return json::decode(f, &out->URL);
    if (key == "title") return json::decode(f, &out->Title);
    return json::validate(f);
  });
}

Error decode(json::od::value& v, sourceObservation* out) {
  return json::forEachField(v, [&](std::string_view key, json::od::value& f) -> Error {
    if (key == "url") return json::decode(f, &out->URL);
    if (key == "title") return json::decode(f, &out->Title);
    if (key == "ready") return json::decode(f, &out->Ready);
    if (key == "body") return json::decode(f, &out->Body);
    if (key == "links") {
      List<foundLink> links;
      TOV_RETURN_IF_ERROR(json::decodeList(f, &links));
      out->Links = std::move(links.items());
      return Error();
    }
    return json::validate(f);
  });
}

std::string_view browserProbe(std::string_view name) { return probes::embeddedFile(name); }

std::string_view renderedProbeScript() { return browserProbe("rendered_probe.js"); }

const std::string& linkProbeScript() {
  // Built on the first call and kept for good. The origin is appended as a JSON string, so it is
  // quoted and escaped as the argument of the call.
  static const std::string script = [] {
    std::string s(browserProbe("link_probe.js"));
    s += "(";
    appendJsonString(s, sourceOrigin());
    s += ")";
    return s;
  }();
  return script;
}

std::string pageAddressKey(std::string_view location) {
  // Two cuts handle either order: "u?a=1#x" ends at the first, while "u#frag?q" becomes "u#frag"
  // and then "u".
  location = location.substr(0, location.find('?'));
  location = location.substr(0, location.find('#'));
  return canonicalURL(location);
}

}  // namespace tov
