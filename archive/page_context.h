// What the archive knows about one transcript page beyond its records: the
// people it belongs to and the source pages that link to it. A new record of
// the page (collected, rechecked or branch-audited) carries it.
#pragma once

#include <string>
#include <vector>

#include "archive/archive.h"

namespace tov {

// The page context the archive holds for `canonical`: owner keys, the names
// of those keys that have one (owner order), and the source references.
struct PageContext {
  std::vector<std::string> keys;
  std::vector<std::string> names;
  std::vector<std::string> sourceRefs;
};

// REQUIRES: the server's lock held.
PageContext pageContext(const Archive& arc, const std::string& canonical);

}  // namespace tov
