// Validating an archive document and building the in-memory Archive.
#pragma once

#include <memory>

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

}  // namespace tov
