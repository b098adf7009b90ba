// The snapshots in the data folder as the operator sees them: the note each
// import leaves beside its snapshot, the list to choose from, and the checks
// a snapshot passes before it becomes the active one again. Nothing here
// removes or rewrites a snapshot or its logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/document_note.h"
#include "archive/store.h"
#include "core/json_writer.h"
#include "core/result.h"

namespace tov {

// One snapshot of the list.
struct SnapshotInfo {
  std::string name;
  std::string importedAt;  // the note's, else the time in the name
  bool active = false;
  bool present = false;  // the snapshot file is there
  int64_t bytes = 0;     // its size on disk
  std::optional<DocumentNote> note;
  int logFiles = 0;  // the logs and overlay beside it that exist
  int64_t logBytes = 0;
};
void toJson(JsonWriter& w, const SnapshotInfo& s);

// The snapshots the studio made in `folder` (names "snapshot-<time>-<hash>"),
// newest first, plus the active one `active` when it has another name or its
// file is gone.
std::vector<SnapshotInfo> listSnapshots(const std::string& folder, const std::string& active);

// True for a name the studio gives a snapshot.
bool isSnapshotName(const std::string& name);

// Loads the snapshot `name` with its overlay and logs, the way start-up
// loads the active one, after checking that its file is there and still has
// the SHA-256 its import recorded (or, without a note, the digits in its
// name). Changes no file.
Result<LoadedArchive> loadSnapshotChecked(const std::string& folder, const std::string& name);

// Points active.json at `name`.
Error writeActiveCatalog(const std::string& folder, const std::string& name);

}  // namespace tov
