// Comparing archives in tests: everything observable of two archives,
// member by member, as a fresh start-up would build it.
#pragma once

#include <map>
#include <string>

#include "archive/archive.h"

namespace tov::testing {

// The members with their values as the writer writes them: the overlay
// file holds them indented and with its own string escapes.
std::map<std::string, std::string> compacted(const json::RawMap& m);

// Everything observable of an archive, field by field. A reloaded archive
// is named after its snapshot file.
void expectSameArchive(const Archive& a, const Archive& b, bool reloaded = false);

}  // namespace tov::testing
