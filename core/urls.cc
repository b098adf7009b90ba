/*
 * Builds the source origin from the host set at build time and reduces URLs to the form used for
 * comparison. Trimming comes first in both the transcript test and the canonical form.
 */
#include "core/urls.h"

#include <re2/re2.h>

#include "core/text.h"

#ifndef TOLVANE_SOURCE_HOST
#error "TOLVANE_SOURCE_HOST must be defined by the build"
#endif

namespace tov {

std::string_view sourceHost() { return TOLVANE_SOURCE_HOST; }

const std::string& sourceOrigin() {
  static const std::string origin = "https://" + std::string(sourceHost());
  return origin;
}

// Only tests `s` and leaves it unchanged; canonicalURL produces the comparable form.
bool normalizeURL(std::string_view s) {
  static const RE2 pattern("https://" + RE2::QuoteMeta(TOLVANE_SOURCE_HOST) + "/jp/transcript/[0-9]+/?");
  return RE2::FullMatch(trimSpace(s), pattern);
}

std::string_view canonicalURLView(std::string_view s) {
  std::string_view t = trimSpace(s);
  // Must follow the trim, or the slash in "a/ " would stay hidden behind the space.
  if (endsWith(t, "/")) t.remove_suffix(1);
  return t;
}

std::string canonicalURL(std::string_view s) { return std::string(canonicalURLView(s)); }

}  // namespace tov
