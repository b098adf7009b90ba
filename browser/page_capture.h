// What the page probes return, the probes themselves (JavaScript files kept in
// browser/ and compiled in), and the decoding of their answers. The page
// operations that use them are methods of visualBrowser
// (visual_browser_pages.cc).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_read.h"

namespace tov {

// One read of a rendered transcript page.
struct renderedState {
  std::string Text;      // "text": the body's rendered inner text, carriage returns removed
  std::string Title;     // "title"
  std::string Location;  // "location": the document's full address
  std::string Ready;     // "ready": the document's ready state
  int TextJPMarkers = 0;                // "textJPMarkers": lines "JP" or "JP:" / "JP："
  int DOMJPMarkers = 0;                 // "domJPMarkers": visible JP badges, at most 3,000
  std::vector<std::string> DOMJPLines;  // "domJPLines": lines next to badges, in document order

  bool operator==(const renderedState&) const = default;
};

// One link that the link probe found.
struct foundLink {
  std::string URL;    // "url": absolute, without fragment and query
  std::string Title;  // "title": visible text, else text content, else title attribute; 260 chars at most

  bool operator==(const foundLink&) const = default;
};

// One read of a material page.
struct sourceObservation {
  std::string URL;    // "url": the document address
  std::string Title;  // "title"
  std::string Ready;  // "ready"
  std::string Body;   // "body": the first 2,400 UTF-16 units of the body text
  std::vector<foundLink> Links;  // "links": source-origin "/jp/" links, at most 8,000

  bool operator==(const sourceObservation&) const = default;
};

Error decode(json::od::value& v, renderedState* out);
Error decode(json::od::value& v, foundLink* out);
Error decode(json::od::value& v, sourceObservation* out);

// The page probes as compiled in: "rendered_probe.js", "link_probe.js" and
// "outcome_probe.js"; empty for any other name. The memory lives as long as
// the program.
std::string_view browserProbe(std::string_view name);

// The rendered-page probe as an expression evaluating to a renderedState object.
std::string_view renderedProbeScript();
// The link probe for the source origin, evaluating to a sourceObservation object.
const std::string& linkProbeScript();

// The canonical form of a page address with everything from the first "?"
// and then from the first "#" dropped: how observed locations are compared
// with requested URLs.
std::string pageAddressKey(std::string_view location);

}  // namespace tov
