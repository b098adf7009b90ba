/*
 * Gathers the owner keys, their names and the source references of one canonical URL, leaving each
 * list empty when the archive has no entry for it.
 */
#include "archive/page_context.h"

namespace tov {

PageContext pageContext(const Archive& arc, const std::string& canonical) {
  PageContext pc;
  if (auto it = arc.Owners().find(canonical); it != arc.Owners().end()) {
    pc.keys = it->second.items();
    for (const std::string& key : pc.keys) {
      // A key without a usable name stays in keys, so the two lists can't be paired by index.
      auto name = arc.Names.find(key);
      if (name != arc.Names.end() && !name->second.empty()) pc.names.push_back(name->second);
    }
  }
  if (auto it = arc.SourceEvents().find(canonical); it != arc.SourceEvents().end()) pc.sourceRefs = it->second.items();
  return pc;
}

}  // namespace tov
