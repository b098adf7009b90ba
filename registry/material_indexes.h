// The two listing pages through which the scan reaches support cards and
// event scenarios: registering them with one request, and making a scanned
// one unscanned again so the next scan reads it anew.
#pragma once

#include <string>
#include <vector>

#include "archive/metadata_edit.h"
#include "core/json_writer.h"
#include "core/result.h"
#include "registry/registry_records.h"

namespace tov {

// The support card list and the event scenario list, in that order (no
// `queuedAt`).
const std::vector<SourcePage>& materialEntryPoints();

struct MaterialSeeding {
  std::string kind;                // "materials", "support" or "scenario"
  std::vector<SourcePage> added;   // registered now, with their `queuedAt`
  std::vector<SourcePage> existing;  // already registered
};
// {"existing": […], "new": […]}.
void toJson(JsonWriter& w, const MaterialSeeding& s);
// The "material-entrypoints" diagnostic details: added, alreadyRegistered, kind.
std::string seedingDetails(const MaterialSeeding& s);

// Registers the entry points of `kinds` (at most one element; absent or
// empty: "materials" = both) that are not registered yet.
// REQUIRES: the server's lock held for writing.
Result<MaterialSeeding> seedMaterialIndexes(ArchiveSlot slot, const std::vector<std::string>& kinds);

struct MaterialRecheck {
  List<std::string> requeued = List<std::string>::emptyList();
};
void toJson(JsonWriter& w, const MaterialRecheck& r);
// The "material-index-recheck" diagnostic details: requeued.
std::string recheckDetails(const MaterialRecheck& r);

// Removes the scan entries of both entry points, each noted in
// `sourceScanHistory` with the entry it replaced; writes nothing when
// neither was scanned.
// REQUIRES: the server's lock held for writing.
Result<MaterialRecheck> recheckMaterialIndexes(ArchiveSlot slot);

}  // namespace tov
