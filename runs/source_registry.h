// The server's registry operations: registration, the source page listing
// and the material entry points, each working on the server's archive, and
// the server's metadataEdit through which all of them change it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "archive/metadata_edit.h"
#include "registry/material_indexes.h"
#include "registry/registration.h"
#include "runs/server_state.h"

namespace tov {

// The server's archive with its data folder and snapshot name.
// REQUIRES: mu held while the slot is used (for writing to change it).
ArchiveSlot archiveSlot(ServerState& s);

// metadataEdit on the server's archive; the page-list search index of a new
// archive is built in the background right away.
// REQUIRES: mu held for writing.
Error metadataEdit(ServerState& s, const MetadataEditFn& edit);
// The same for a caller that holds no lock: readers go on while the edit is
// made (see the archive's metadataEditBesideReaders).
// REQUIRES: mu not held.
Error metadataEditBesideReaders(ServerState& s, const MetadataEditFn& edit);

// REQUIRES: mu held for writing.
Result<CharacterRegistration> registerCharacter(ServerState& s, std::string_view url, std::string_view name);
// REQUIRES: mu held for writing.
Result<SourceRegistration> registerSource(ServerState& s, std::string_view url, std::string_view title,
                                          std::string_view kind);
// The same two made beside readers: the edit is worked out under the read
// lock and only put in place under the write lock, where it is refused with
// a kRegistryBusy error ("別の処理が実行中です") when the studio is closing or
// a task runs.
// REQUIRES: mu not held.
extern const ErrorKind kRegistryBusy;
Result<CharacterRegistration> registerCharacterBesideReaders(ServerState& s, std::string_view url,
                                                             std::string_view name);
Result<SourceRegistration> registerSourceBesideReaders(ServerState& s, std::string_view url, std::string_view title,
                                                       std::string_view kind);
// Takes the read lock itself.
SourcePagesListing sourcePages(ServerState& s, std::string_view query, std::string_view kind, size_t limit);
// Also writes the "material-entrypoints" diagnostic entry on success.
// REQUIRES: mu held for writing.
Result<MaterialSeeding> seedMaterialIndexes(ServerState& s, const std::vector<std::string>& kinds);
// Also writes the "material-index-recheck" diagnostic entry on success.
// REQUIRES: mu held for writing.
Result<MaterialRecheck> recheckMaterialIndexes(ServerState& s);

}  // namespace tov
