// Validating an archive document and building the in-memory Archive.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "archive/archive.h"
#include "core/result.h"

namespace tov {

// Most queue items and records one document may hold.
inline constexpr size_t kMaxQueueItems = 200000;
inline constexpr size_t kMaxRecords = 250000;

// Checks one document and builds its Archive. Pure: touches no file. The
// archive keeps `doc` alive and points into it.
Result<std::shared_ptr<Archive>> loadArchive(std::shared_ptr<const Bytes> doc);

// The same from an already parsed root (raw texts kept alive by `buffers`).
Result<std::shared_ptr<Archive>> loadArchiveRoot(json::RawMap root,
                                                 std::vector<std::shared_ptr<const Bytes>> buffers);

// What the loader derives from `characters` and `eventOwners`, for an edit
// that changes only those: the name of every key and the number of rows
// (rows decode as far as they can; a later row of a key wins), and the name
// of each entry the owners member lists (`entryOf` gives an entry for a
// canonical URL; fn(entry, the names of its owners' keys joined with "・"),
// a later listing of an entry winning).
void namesOfCharacters(json::od::parser& parser, const json::RawMap& root,
                       std::map<std::string, std::string, std::less<>>* names, int* people);
void forEachEntryName(json::od::parser& parser, const json::RawMap& root,
                      const std::map<std::string, std::string, std::less<>>& names,
                      const std::function<std::optional<size_t>(std::string_view url)>& entryOf,
                      const std::function<void(size_t entry, std::string name)>& fn);

}  // namespace tov
