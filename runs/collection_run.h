// The collection run: the paced background task that collects queued,
// uncollected transcript pages of one kind into the archive, capturing each
// page's outcome branches after it.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "core/json_writer.h"
#include "runs/server_state.h"

namespace tov {

// How many queue entries are uncollected and of `kind` (white space around it
// ignored; empty or "all": every kind), counting entries that share a URL.
// REQUIRES: the server's lock held.
int collectionCandidates(const Archive& arc, std::string_view kind);

// The body of GET /api/collection-categories. Takes the read lock.
void collectionCategories(ServerState& s, JsonWriter& w);

// Checks the start, resets `run` and starts the run task. `managed` (the
// workflow's start) raises the page limit to 500 and allows a start while the
// workflow runs. On success `runDone` is a fresh done signal. Takes the write
// lock for the check-and-set; hold no lock when calling.
Error startRunForCategoryWithBranchesManaged(ServerState& s, int limit, std::chrono::seconds interval,
                                             const std::string& kind, bool autoBranches, bool managed);

// POST /api/stop: cancels the workflow and the run. Takes the write lock.
void stopRun(ServerState& s);

}  // namespace tov
