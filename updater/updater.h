// The updater: run by the studio after it has downloaded and verified a
// release, it puts the new programs in place once the studio has ended.
//
// Steps, each recorded in the result file before it begins:
//   waiting     the studio (--parent-pid) ends, within parentExitLimit;
//   installing  the staged release ZIP is read into memory and checked again
//               (size limit, SHA-256 against --sha256, both programs inside),
//               the current program is kept as "<target>.previous", and the
//               new program replaces the target in one rename;
//   starting    the new program is started with the same data folder and must
//               mark the result "started" within startLimit;
//   updated     the updater replaces itself with the release's updater;
//   rolledBack  the new program ended or never confirmed: it is stopped, the
//               kept program is put back and started again;
//   failed      nothing was changed.
// The staged file is removed once it has been read; the installed bytes are
// the bytes that were checked, never the file read a second time.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/result.h"

namespace tov::updater {

struct UpdaterArgs {
  int parentPid = 0;
  std::string target;   // the program file to replace
  std::string staged;   // the verified release ZIP beside it
  std::string sha256;   // its SHA-256 as the studio verified it
  std::string version;  // the release's version
  std::string data;     // the data folder to start the new program with
  std::string status;   // the result file
};

struct UpdaterLimits {
  std::chrono::milliseconds parentExit{std::chrono::seconds(60)};
  std::chrono::milliseconds start{std::chrono::seconds(60)};
};

// Reads the fixed call: each of the seven options exactly once with a value.
Result<UpdaterArgs> parseUpdaterArgs(const std::vector<std::string>& args);

// Runs the update; the final state it wrote ("updated", "rolledBack" or
// "failed"). Every failure is recorded in the result file as well.
std::string runUpdate(const UpdaterArgs& args, const UpdaterLimits& limits);

}  // namespace tov::updater
