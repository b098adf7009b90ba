// The comparison of a newly captured branch with the branch record that the
// imported document holds for it ("legacy": not made by this program).
#pragma once

#include <map>
#include <string>

#include "archive/archive.h"

namespace tov {

struct LegacyOmissions {
  int count = 0;
  std::map<std::string, int> byType;  // utterance type → lines not seen
};

// How many non-empty utterances of the document's "結果<outcome>" record of
// `url` are not among the JP lines of `observed` (exact text), by type. With
// the loader's index, only the indexed record counts; without it, the first
// legacy record of that URL and branch. REQUIRES: the server's lock held.
LegacyOmissions legacyOmissions(const Archive* arc, const std::string& url, int outcome, const Record& observed);

// The map in its default printed form: "map[choice:1 dialogue:2]".
std::string omissionTypesText(const std::map<std::string, int>& byType);

}  // namespace tov
