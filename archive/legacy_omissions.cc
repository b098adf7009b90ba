/*
 * Counts the lines of a document's branch record that a new capture of the same branch does not
 * show, and prints the counts by type. A zero result can also mean that no record was found to
 * compare with.
 */
#include "archive/legacy_omissions.h"

#include <unordered_set>

#include "core/text.h"
#include "core/urls.h"

namespace tov {
namespace {

LegacyOmissions compare(const Record& legacy, const Record& observed) {
  std::unordered_set<std::string_view> seen(observed.jpLines.begin(), observed.jpLines.end());
  LegacyOmissions out;
  for (const Utterance& u : legacy.utterances) {
    // Each utterance counts by itself, so the same unseen text spoken twice adds two.
    if (u.text.empty() || seen.count(u.text)) continue;
    ++out.count;
    ++out.byType[u.type];
  }
  return out;
}

}  // namespace

LegacyOmissions legacyOmissions(const Archive* arc, const std::string& url, int outcome, const Record& observed) {
  if (arc == nullptr) return {};
  const std::string canonical = canonicalURL(url);
  const std::string label = "結果" + std::to_string(outcome);
  Record legacy;
  if (!arc->LegacyByBranch.empty()) {
    auto it = arc->LegacyByBranch.find(canonical + "|" + label);
    // Once an index exists, a missing or undecodable entry ends the search with zero counts
    // instead of falling back to the scan below.
    if (it == arc->LegacyByBranch.end() || json::decodeRaw(it->second, &legacy)) return {};
    return compare(legacy, observed);
  }
  for (std::string_view raw : arc->Records) {
    Record r;
    if (json::decodeRaw(raw, &r)) continue;
    if (canonicalURL(r.url) == canonical && r.branch == label && !startsWith(r.parseVersion, "desktop-")) {
      return compare(r, observed);
    }
  }
  return {};
}

std::string omissionTypesText(const std::map<std::string, int>& byType) {
  std::string out = "map[";
  bool first = true;
  // std::map iterates in key order, so equal counts print the same text. An empty map gives
  // "map[]".
  for (const auto& [type, n] : byType) {
    if (!first) out += ' ';
    first = false;
    out += type + ":" + std::to_string(n);
  }
  return out + "]";
}

}  // namespace tov
