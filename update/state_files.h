// The small files of the self-update in the data folder, read without trusting
// what lies there: the feed setting, the updater's result and the highest
// release accepted so far.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/regular_file.h"
#include "core/result.h"

namespace tov::update {

// The highest release accepted so far, in the data folder.
inline constexpr std::string_view kAcceptedFile = "update-accepted.json";

// What the updater writes to update-result.json at every step. `state` is
// one of "waiting", "installing", "starting", "started" (written by the new
// program once it serves), "updated", "rolledBack" and "failed".
struct UpdateResult {
  std::string state;
  std::string version;
  std::string message;
  std::string at;        // time of this step
  int pid = 0;           // the program started last; omitted when 0
  std::string previous;  // where the replaced program is kept; omitted when empty
};

Error writeUpdateResult(const std::string& path, const UpdateResult& result);
Result<UpdateResult> readUpdateResult(const std::string& path);

// Called by a program that serves: when the updater is waiting for this very
// version to start (state "starting"), the result becomes "started" with our
// process id. Anything else in the file is left alone.
void confirmStartedUpdate(const std::string& dataFolder);

// What a studio does once it serves: confirms a start the updater waits for,
// and removes the downloads a killed studio left beside its program file.
void afterStudioStarted(const std::string& dataFolder);

// A release accepted before: its version and package digest.
struct AcceptedRelease {
  std::string version;
  std::string packageSHA256;
};
// The highest release accepted with the data folder `folder`; an empty
// version when none is recorded.
AcceptedRelease highestAccepted(const std::string& folder);
// Records `release` when it is higher than the one recorded.
Error rememberAccepted(const std::string& folder, const AcceptedRelease& release);

// Removes ".tov-payload-*.tmp" files in `folder` older than `age`: downloads
// a killed studio left behind. A younger one may belong to a download that
// another studio started from the same folder is running now.
int removeStalePayloads(const std::string& folder, std::chrono::seconds age);

}  // namespace tov::update
