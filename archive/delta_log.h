// The collection delta log `<active>.ndjson`: one Delta per line, appended
// and synced one line at a time. A collected page is stored with storeDelta
// (audit_log.h, beside the two audit logs); applyDelta is what a load replays.
#pragma once

#include <string>

#include "archive/archive.h"

namespace tov {

// The checks of applyDelta without the change: a writer calls it before
// appending, so a line that memory would refuse never reaches the log.
Error checkDelta(const Archive& arc, const std::string& url, const List<Record>& records);
// Applies one collected page to `arc`; a failed check changes nothing.
Error applyDelta(Archive& arc, const std::string& url, const List<Record>& records, const std::string& at);
// applyDelta without the checks, for a delta that checkDelta accepted under
// the same hold of the lock (storeDelta).
void applyCheckedDelta(Archive& arc, const Delta& d);

// Appends one Delta line to `<folder>/<active>.ndjson` (created 0600) and
// syncs it to stable storage.
Error appendDelta(const std::string& folder, const std::string& active, const std::string& url,
                  const List<Record>& records, const std::string& at);

// Path of a log or side file of the active snapshot: `<folder>/<active><suffix>`.
std::string activeFile(const std::string& folder, const std::string& active, std::string_view suffix);

}  // namespace tov
