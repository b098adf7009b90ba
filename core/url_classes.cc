/*
 * Matches source-site links against anchored RE2 patterns and stored page types by plain
 * comparison. Link classification first brings the text to canonical form and strips the source
 * origin, so a full URL and a bare path meet the same patterns. The patterns are function-local
 * statics, compiled on first use and shared by later calls.
 */
#include "core/url_classes.h"

#include <re2/re2.h>

#include "core/text.h"
#include "core/urls.h"

namespace tov {

namespace {

// Quoting keeps the dots of the host literal inside the larger patterns.
std::string originPattern() { return RE2::QuoteMeta(sourceOrigin()); }

}  // namespace

bool validSourceURL(std::string_view url) {
  static const RE2 pattern(originPattern() + "/jp/[a-zA-Z0-9/_-]+/?");
  std::string_view t = trimSpace(url);
  // A transcript URL such as "/jp/transcript/12" on the origin fits the pattern too, so
  // normalizeURL has to turn it away.
  return RE2::FullMatch(t, pattern) && !normalizeURL(t);
}

std::string sourceGroup(std::string_view type) {
  std::string_view t = trimSpace(type);
  if (t == "character") return "character";
  if (t == "support") return "support";
  if (t == "scenario" || t == "event") return "scenario";
  return "other";
}

std::string classifyLinkedSource(std::string_view url) {
  static const RE2 character("^/jp/character/[0-9]+/?$");
  // The closing (?:/|$) demands a whole path segment: "/jp/cards/3" matches, "/jp/cardsets" does
  // not.
  static const RE2 support("^/jp/(?:support(?:[-_]?cards?)?|cards?)(?:/|$)");
  static const RE2 scenario(
      "^/jp/(?:events?|scenarios?|stories|story|event[-_]?(?:stories|story|scenarios|scenario))(?:/|$)");
  std::string canonical = canonicalURL(url);
  std::string_view path = canonical;
  // Links on any other origin keep their scheme and host, so none of the
  // patterns, which all start at "/jp/", can match them.
  if (startsWith(path, sourceOrigin())) path.remove_prefix(sourceOrigin().size());
  if (RE2::PartialMatch(path, character)) return "character";
  if (RE2::PartialMatch(path, support)) return "support";
  if (RE2::PartialMatch(path, scenario)) return "scenario";
  return "";
}

std::string pageID(std::string_view url) {
  static const RE2 pattern(originPattern() + "/jp/character/([0-9]+)/?");
  // Captured as text, so "0042" keeps its zeros and a long number cannot overflow.
  std::string id;
  if (!RE2::FullMatch(url, pattern, &id)) return "";
  return id;
}

std::set<std::string> collectionSourceKinds(const std::vector<std::string>& sourceRefs) {
  std::set<std::string> kinds;
  for (const std::string& ref : sourceRefs) {
    std::string c = classifyLinkedSource(ref);
    if (c == "support" || c == "scenario" || c == "character") kinds.insert(c);
  }
  // Links without a class add nothing, so this keeps the result from being empty.
  if (kinds.empty()) kinds.insert("unclassified");
  return kinds;
}

}  // namespace tov
