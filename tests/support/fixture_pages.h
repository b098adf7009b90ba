// HTML of the pages the source host serves, in the rendered shape the studio
// reads: speaker, a "JP" badge, the Japanese line, "MTL" and a translation;
// outcome buttons that switch the visible branch; listing pages with links.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tov::testsupport {

struct TranscriptLine {
  std::string speaker;  // empty: no speaker row
  std::string jp;
  std::string mtl;  // empty: no translation row
};

struct TranscriptPage {
  std::string title = "Event";
  // How the badge is drawn: an element with the text "JP" before the line, or
  // a ::before badge drawn by the style sheet (not part of the text).
  enum Badge { kElementBadge, kStyleBadge } badge = kElementBadge;
  std::vector<TranscriptLine> lines;  // shown whatever outcome is selected
  // Outcome n (from 1) shows outcomes[n-1]; outcome 1 is shown first. Each
  // outcome gets a button "Outcome n" and a text label "Outcome n".
  std::vector<std::vector<TranscriptLine>> outcomes;
  // The transcript is inserted this long after the page has loaded.
  int renderDelayMs = 0;
  // Extra markup appended to the head and to the body (styles, scripts,
  // awkward buttons).
  std::string extraHead;
  std::string extraBody;
};

// The transcript page. Its script `showOutcome(n)` switches the branch.
std::string transcriptHTML(const TranscriptPage& page);

// A material listing or character page: a title, a heading and links
// (href, text) in order.
std::string listingHTML(const std::string& title, const std::vector<std::pair<std::string, std::string>>& links,
                        const std::string& extraBody = "");

// A plain page with the given title and body markup.
std::string plainHTML(const std::string& title, const std::string& body);

// A ready-made three-outcome transcript (outcome 1 shown first).
TranscriptPage threeOutcomePage();
// A ready-made transcript without outcomes, two lines.
TranscriptPage simplePage();

}  // namespace tov::testsupport
