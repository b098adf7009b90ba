/*
 * Keeps the JSON records through which the updater and a newly started program report to each
 * other, and the highest release accepted. Reads go through one reader with a size limit, and a
 * record that fails to decode is treated as absent by the callers here. A program that has started
 * confirms the waiting update first and then clears old downloads beside its own file.
 */
#include "update/state_files.h"

#include <mutex>

#include "core/clock.h"
#include "core/files.h"
#include "core/regular_file.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "platform/platform.h"
#include "update/release.h"

namespace tov::update {
namespace {

constexpr size_t kMaxStateFile = 8192;

// Held by rememberAccepted over its read, comparison and write, so that two threads cannot both
// compare with the old record and let the lower version win. It covers the threads of this
// process.
std::mutex& acceptedMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Error writeUpdateResult(const std::string& path, const UpdateResult& r) {
  JsonWriter w;
  w.beginObject().field("state", r.state).field("version", r.version).field("message", r.message).field("at", r.at);
  if (r.pid > 0) w.field("pid", static_cast<int64_t>(r.pid));
  if (!r.previous.empty()) w.field("previous", r.previous);
  w.endObject();
  return atomicFile(path, w.str());
}

// The first field that fails to decode ends the read, so callers never get a half-filled result.
Result<UpdateResult> readUpdateResult(const std::string& path) {
  TOV_ASSIGN_OR_RETURN(std::string text, readSmallRegularFile(path, kMaxStateFile));
  Bytes bytes(text);
  TOV_ASSIGN_OR_RETURN(json::RawMap root, json::parseRawObject(bytes));
  UpdateResult r;
  int64_t pid = 0;
  TOV_RETURN_IF_ERROR(json::readField(root, "state", &r.state));
  TOV_RETURN_IF_ERROR(json::readField(root, "version", &r.version));
  TOV_RETURN_IF_ERROR(json::readField(root, "message", &r.message));
  TOV_RETURN_IF_ERROR(json::readField(root, "at", &r.at));
  TOV_RETURN_IF_ERROR(json::readField(root, "pid", &pid));
  TOV_RETURN_IF_ERROR(json::readField(root, "previous", &r.previous));
  r.pid = static_cast<int>(pid);
  return r;
}

void confirmStartedUpdate(const std::string& dataFolder) {
  const std::string path = joinPath(dataFolder, kResultFile);
  auto r = readUpdateResult(path);
  if (!r.ok() || r->state != "starting" || r->version != programVersion()) return;
  // Version and `previous` go back as they were read, so the location of the replaced program is
  // kept. A failed write is ignored and the program runs on.
  r->state = "started";
  r->message = "新しいバージョンが起動しました";
  r->at = now();
  r->pid = platform::currentProcessId();
  (void)writeUpdateResult(path, *r);
}

void afterStudioStarted(const std::string& dataFolder) {
  confirmStartedUpdate(dataFolder);
  // Older than the longest apply: no download of a running studio is that old.
  constexpr std::chrono::seconds kPayloadAge{600};
  // Cutting the base name leaves the folder with its separator: "/opt/app/studio" gives
  // "/opt/app/".
  if (auto program = platform::executablePath(); program.ok()) {
    removeStalePayloads(program->substr(0, program->size() - baseName(*program).size()), kPayloadAge);
  }
}

AcceptedRelease highestAccepted(const std::string& folder) {
  auto text = readSmallRegularFile(joinPath(folder, kAcceptedFile), kMaxStateFile);
  if (!text.ok()) return {};
  Bytes bytes(*text);
  auto root = json::parseRawObject(bytes);
  AcceptedRelease a;
  // A version that does not parse counts as no record. If it were returned, isNewerVersion would
  // be false against it every time and nothing could be recorded again.
  if (!root.ok() || json::readField(*root, "version", &a.version) ||
      json::readField(*root, "packageSHA256", &a.packageSHA256) || !versionParts(a.version).ok()) {
    return {};
  }
  return a;
}

Error rememberAccepted(const std::string& folder, const AcceptedRelease& release) {
  std::lock_guard<std::mutex> lock(acceptedMu());
  const AcceptedRelease known = highestAccepted(folder);
  // An equal version also ends here with success, so the digest recorded first stays.
  if (!known.version.empty() && !isNewerVersion(release.version, known.version)) return Error();
  JsonWriter w;
  w.beginObject().field("version", release.version).field("packageSHA256", release.packageSHA256).endObject();
  return atomicFile(joinPath(folder, kAcceptedFile), w.str());
}

int removeStalePayloads(const std::string& folder, std::chrono::seconds age) {
  // In whole seconds: at 1000 with an age of 600, the cutoff is 400.
  const auto cutoff = std::chrono::system_clock::to_time_t(currentTime()) - age.count();
  return removeTempFilesOlderThan(folder, ".tov-payload-", cutoff);
}

}  // namespace tov::update
