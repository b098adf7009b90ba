/*
 * Replaces an installed program with the one from a staged release ZIP and undoes this if the new
 * one does not come up. The command line is parsed and checked first; one Run then waits for the
 * old process to end, verifies the ZIP, keeps a copy of the current program, swaps in the new one
 * and starts it. The status file is shared with the started program: Run writes its progress there
 * and reads back the mark that confirms the start.
 */
#include "updater/updater.h"

#include <charconv>
#include <cstdio>
#include <map>
#include <thread>

#include "core/clock.h"
#include "core/files.h"
#include "core/fs_path.h"
#include "core/hash.h"
#include "core/text.h"
#include "platform/platform.h"
#include "update/release.h"
#include "update/state_files.h"
#include "update/zip.h"

namespace tov::updater {
namespace {

using update::UpdateResult;

// One run of the updater: where it reports and what it keeps.
class Run {
 public:
  // Keeps references, so both arguments must outlive the run.
  Run(const UpdaterArgs& args, const UpdaterLimits& limits) : a_(args), limits_(limits) {}

  std::string go() {
    report("waiting", "更新前のアプリの終了を待っています");
    auto ended = platform::waitForProcessExit(a_.parentPid, limits_.parentExit);
    if (!ended.ok()) return fail(ended.error().message());
    if (!*ended) return fail(format("更新前のアプリ（pid %d）が終了しないため更新を中止しました", {a_.parentPid}));

    report("installing", "更新ファイルを検証して入れ替えています");
    // The staged file is deleted whether or not it passes; the later steps work from the copy in
    // memory.
    auto staged = readStaged();
    (void)removeFile(a_.staged);
    if (!staged.ok()) return fail(staged.error().message());
    auto programs = programsOf(*staged);
    if (!programs.ok()) return fail(programs.error().message());
    // These bytes stay in memory for rollBack, which therefore does not need to read the .previous
    // file.
    auto current = readFile(a_.target);
    if (!current.ok()) return fail(format("現在のプログラムを読めません: %v", {current.error()}));
    previous_ = a_.target + ".previous";
    if (Error e = platform::replaceFileAtomically(previous_, *current, true)) {
      return fail(format("現在のプログラムを保管できません: %v", {e}));
    }
    if (Error e = platform::replaceFileAtomically(a_.target, programs->first, true)) {
      return fail(format("プログラムを置き換えられません: %v", {e}));
    }

    report("starting", "新しいバージョンの起動を確認しています");
    if (Error e = startedAndConfirmed()) return rollBack(*current, e.message());

    // Nothing depends on the running updater any more: it may now be replaced.
    std::string message = format("v%s に更新しました。以前のプログラムは %s に保管しています", {a_.version, previous_});
    // A failure here only adds to the message: the new program has already confirmed its start, so
    // the result is still "updated".
    if (Error e = platform::replaceFileAtomically(updaterPath(), programs->second, true)) {
      message += format("（更新補助EXEは置き換えられませんでした: %v）", {e});
    }
    report("updated", message);
    return "updated";
  }

 private:
  std::string folder() const { return a_.target.substr(0, a_.target.size() - baseName(a_.target).size()); }
  std::string updaterPath() const { return joinPath(folder(), platform::updaterFileName()); }

  // Tries up to five times and then gives up silently, so a status that cannot be written does not
  // change the outcome.
  void report(const std::string& state, const std::string& message) {
    UpdateResult r{state, a_.version, message, now(), pid_, previous_};
    // A studio starting on the data folder removes temporary files it finds
    // there, which may be ours half-way through; write again then.
    for (int attempt = 0; attempt < 5 && update::writeUpdateResult(a_.status, r); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // For use only while the target still holds the old program, as the message says so; after the
  // swap, rollBack takes over.
  std::string fail(const std::string& message) {
    report("failed", "更新できませんでした（元のプログラムのまま）: " + message);
    return "failed";
  }

  Result<std::string> readStaged() {
    auto bytes = readSmallRegularFile(a_.staged, static_cast<size_t>(update::kMaxPackageBytes));
    if (!bytes.ok()) return errorf("更新ファイルを読めません: %v", {bytes.error()});
    if (sha256Hex(*bytes) != a_.sha256) return Error::msg("更新ファイルのSHA-256が一致しません");
    return bytes;
  }

  // The new program and the new updater from the release ZIP.
  Result<std::pair<std::string, std::string>> programsOf(const std::string& zip) {
    TOV_ASSIGN_OR_RETURN(auto files, update::readStoredZip(zip));
    auto program = files.find(std::string(platform::programFileName()));
    auto updater = files.find(std::string(platform::updaterFileName()));
    // Both are required, so a release without an updater is refused before anything is replaced.
    if (program == files.end() || updater == files.end() || program->second.empty() || updater->second.empty()) {
      return errorf("更新ZIPに%sと%sがそろっていません", {platform::programFileName(), platform::updaterFileName()});
    }
    return std::make_pair(std::move(program->second), std::move(updater->second));
  }

  // Starts the target and waits until it marks the result "started".
  Error startedAndConfirmed() {
    auto pid = platform::startDetachedProcessWithId(a_.target, {"-data", a_.data});
    if (!pid.ok()) return errorf("新しいバージョンを起動できません: %v", {pid.error()});
    // Not reported yet: the new program may be rewriting the result already.
    pid_ = *pid;
    const auto deadline = std::chrono::steady_clock::now() + limits_.start;
    auto confirmed = [&] {
      auto r = update::readUpdateResult(a_.status);
      // The version test keeps a "started" left by a different release from counting.
      return r.ok() && r->state == "started" && r->version == a_.version;
    };
    while (std::chrono::steady_clock::now() < deadline) {
      if (confirmed()) return Error();
      // This wait is also the pause between two looks at the status file.
      auto ended = platform::waitForProcessExit(pid_, std::chrono::milliseconds(50));
      // It may have confirmed just before it ended.
      if (ended.ok() && *ended) return confirmed() ? Error() : Error::msg("新しいバージョンが起動直後に終了しました");
    }
    (void)platform::killProcess(pid_);
    (void)platform::waitForProcessExit(pid_, std::chrono::seconds(5));
    // By now the process has been killed and given up to five seconds to end, as rollBack next
    // replaces its file and starts the old program on the same data folder.
    return Error::msg("新しいバージョンが制限時間内に起動しませんでした");
  }

  std::string rollBack(const std::string& old, const std::string& why) {
    if (Error e = platform::replaceFileAtomically(a_.target, old, true)) {
      report("failed", format("%s。元のプログラムに戻せません（%s に保管しています）: %v", {why, previous_, e}));
      return "failed";
    }
    auto pid = platform::startDetachedProcessWithId(a_.target, {"-data", a_.data});
    // 0 means the old program did not start; the state is still "rolledBack" because its file is
    // back in place.
    pid_ = pid.ok() ? *pid : 0;
    report("rolledBack", format("%s。元のプログラムに戻しました", {why}));
    return "rolledBack";
  }

  const UpdaterArgs& a_;
  const UpdaterLimits& limits_;
  std::string previous_;
  int pid_ = 0;
};

}  // namespace

Result<UpdaterArgs> parseUpdaterArgs(const std::vector<std::string>& args) {
  UpdaterArgs a;
  std::string pid;
  std::map<std::string, std::string*> slots = {
      {"--parent-pid", &pid}, {"--target", &a.target}, {"--staged", &a.staged}, {"--sha256", &a.sha256},
      {"--version", &a.version}, {"--data", &a.data}, {"--status", &a.status}};
  std::map<std::string, bool> seen;
  for (size_t i = 0; i < args.size(); i += 2) {
    auto slot = slots.find(args[i]);
    // The tests run in this order so that only known names enter `seen`, which the count below
    // relies on. A name without a value or given twice is refused.
    if (slot == slots.end() || i + 1 >= args.size() || seen[args[i]]) return errorf("引数が不正です: %s", {args[i]});
    seen[args[i]] = true;
    *slot->second = args[i + 1];
  }
  if (seen.size() != slots.size()) return Error::msg("引数が足りません");
  auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), a.parentPid);
  // "12x" stops the parse at the x, before the end, and is refused; an empty, overflowing, zero or
  // negative number fails the other tests.
  if (ec != std::errc() || end != pid.data() + pid.size() || a.parentPid < 1) return errorf("--parent-pidが不正です: %s", {pid});
  if (toLower(baseName(a.target)) != toLower(platform::programFileName()) || !fsPath(a.target).is_absolute()) {
    return errorf("--targetが不正です: %s", {a.target});
  }
  // The staged file must lie beside the target, so the rename stays on one file system.
  if (a.staged.substr(0, a.staged.size() - baseName(a.staged).size()) !=
      a.target.substr(0, a.target.size() - baseName(a.target).size())) {
    return errorf("--stagedが不正です: %s", {a.staged});
  }
  // Only the digest's length is checked here; its value is compared in readStaged.
  if (!update::versionParts(a.version).ok() || a.sha256.size() != 64 || a.data.empty() || a.status.empty()) {
    return Error::msg("引数が不正です");
  }
  return a;
}

std::string runUpdate(const UpdaterArgs& args, const UpdaterLimits& limits) { return Run(args, limits).go(); }

}  // namespace tov::updater
