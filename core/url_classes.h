// The classes of source-site URLs other than transcripts: which texts are
// registrable source pages, how stored page types group, what kind of page a
// scanned link points to, and the page id of a character page.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tov {

// True when `url`, trimmed of white space, is the source origin, "/jp/",
// one or more of [A-Za-z0-9/_-], an optional "/" and nothing else, and is not
// a transcript URL.
bool validSourceURL(std::string_view url);

// "character", "support" or "scenario" (also for "event") for a stored page
// type after trimming; "other" for anything else.
std::string sourceGroup(std::string_view type);

// "character", "support", "scenario" or the empty text for a link, given as
// a full URL on the source origin or as a bare path.
std::string classifyLinkedSource(std::string_view url);

// The page kinds of a transcript from the source pages that link to it:
// "support", "scenario", "character", or "unclassified" when none of them applies.
std::set<std::string> collectionSourceKinds(const std::vector<std::string>& sourceRefs);

// The digits of a character page URL (source origin, "/jp/character/",
// digits, optional "/"), else the empty text. Does not trim: pass canonical URLs.
std::string pageID(std::string_view url);

}  // namespace tov
