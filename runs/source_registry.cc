/*
 * Runs the archive's registry operations on the archive held by ServerState. Callers that hold mu
 * for writing go through onSlot; those that hold no lock go through editBesideReaders. Both
 * compare the archive pointer before and after the operation and warm a replacement.
 */
#include "runs/source_registry.h"

#include <shared_mutex>

namespace tov {

namespace {

// Runs `op` on the server's archive slot. When it replaced the archive, the
// new one's indexes are built off the request path, so the next page list
// or report does not wait for them.
template <class Op>
auto onSlot(ServerState& s, Op&& op) {
  // The pointer decides, not the result: op changes s.arc through the slot, and an unchanged
  // pointer means there is nothing new to index.
  const Archive* before = s.arc.get();
  auto result = op(archiveSlot(s));
  if (s.arc.get() != before) s.warmArchive(s.arc);
  return result;
}

}  // namespace

ArchiveSlot archiveSlot(ServerState& s) { return ArchiveSlot{s.folder, s.active, s.arc}; }

Error metadataEdit(ServerState& s, const MetadataEditFn& edit) {
  // The ArchiveSlot argument selects the archive's overload, so this does not recurse.
  return onSlot(s, [&](ArchiveSlot slot) { return metadataEdit(slot, edit); });
}

namespace {

// metadataEditBesideReaders on the server's archive, refused at the last
// step when `allowedLocked` fails.
Error editBesideReaders(ServerState& s, const MetadataEditFn& edit, const std::function<Error()>& allowedLocked) {
  const Archive* before;
  {
    // Released before the edit, which needs mu for writing at its last step; a read lock still
    // held here would block that step forever.
    std::shared_lock lock(s.mu);
    before = s.arc.get();
  }
  Error e = metadataEditBesideReaders(archiveSlot(s), s.mu, edit, {}, allowedLocked);
  std::shared_lock lock(s.mu);
  if (s.arc.get() != before) s.warmArchive(s.arc);
  return e;
}

// The registry editor of the registration routes.
RegistryEditor besideReaders(ServerState& s) {
  return [&s](const MetadataEditFn& edit) {
    // Evaluated only when the edit is about to be put in place, so a task started while it was
    // worked out still causes a refusal. A running workflow counts too, as managedStart stays
    // false.
    return editBesideReaders(s, edit, [&s] {
      return busyLocked(s) ? Error::of(kRegistryBusy, "別の処理が実行中です") : Error();
    });
  };
}

}  // namespace

const ErrorKind kRegistryBusy{"registry busy"};

// Passes no busy check: the source scan saves its pages through here while its own Running flag is
// set, and a check would refuse them.
Error metadataEditBesideReaders(ServerState& s, const MetadataEditFn& edit) { return editBesideReaders(s, edit, {}); }

Result<CharacterRegistration> registerCharacterBesideReaders(ServerState& s, std::string_view url,
                                                             std::string_view name) {
  return registerCharacter(besideReaders(s), url, name);
}

Result<SourceRegistration> registerSourceBesideReaders(ServerState& s, std::string_view url, std::string_view title,
                                                       std::string_view kind) {
  return registerSource(besideReaders(s), url, title, kind);
}

Result<CharacterRegistration> registerCharacter(ServerState& s, std::string_view url, std::string_view name) {
  return onSlot(s, [&](ArchiveSlot slot) { return registerCharacter(slot, url, name); });
}

Result<SourceRegistration> registerSource(ServerState& s, std::string_view url, std::string_view title,
                                          std::string_view kind) {
  return onSlot(s, [&](ArchiveSlot slot) { return registerSource(slot, url, title, kind); });
}

SourcePagesListing sourcePages(ServerState& s, std::string_view query, std::string_view kind, size_t limit) {
  std::shared_lock lock(s.mu);
  // Before an archive is loaded this passes a null pointer.
  return sourcePages(s.arc.get(), query, kind, limit);
}

Result<MaterialSeeding> seedMaterialIndexes(ServerState& s, const std::vector<std::string>& kinds) {
  auto seeded = onSlot(s, [&](ArchiveSlot slot) { return seedMaterialIndexes(slot, kinds); });
  // Logged with mu still held, which fits the lock order of mu before diagMu.
  if (seeded.ok()) s.diagDetail("material-entrypoints", "info", seedingDetails(*seeded));
  return seeded;
}

Result<MaterialRecheck> recheckMaterialIndexes(ServerState& s) {
  auto rechecked = onSlot(s, [&](ArchiveSlot slot) { return recheckMaterialIndexes(slot); });
  if (rechecked.ok()) s.diagDetail("material-index-recheck", "info", recheckDetails(*rechecked));
  return rechecked;
}

}  // namespace tov
