// The source scan: the paced background task that visits registered source
// pages one at a time in the visible browser, reads their visible links and
// records what it found through metadataEdit: new transcript URLs join the
// collection queue, new source pages the registry, and every transcript URL
// remembers where, and under whom, it was seen.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "runs/server_state.h"

namespace tov {

// Checks the start and starts the scan of at most `limit` pages (1 to 20)
// of the scan kind in `kinds` (at most one element; absent or empty: "all"),
// only the page `target` when it is given, visiting no more often than every
// `interval`. On success the task is running and `sourceRun` shows it.
// Takes the write lock for the check-and-set; hold no lock when calling.
Error startSourceScan(ServerState& s, int limit, std::chrono::seconds interval, const std::string& target,
                      const std::vector<std::string>& kinds);

// A copy of the scan state, taken under the read lock.
SourceState sourceStatus(ServerState& s);

// POST /api/stop-source: cancels an active scan and logs the request. Takes
// the write lock.
void stopSourceScan(ServerState& s);

}  // namespace tov
