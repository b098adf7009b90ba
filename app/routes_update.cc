// The self-update routes. Applying runs only while nothing else works: the
// studio marks itself closing and updating (the guard then refuses every
// other change), re-verifies the signed release and refuses any other than
// the one the operator confirmed, takes a verified backup, downloads and
// checks the release ZIP (or reuses the very same one left by an earlier
// attempt), and hands it to the separate updater before it shuts down. Any failure before the hand-over returns the
// studio to normal work. The downloaded file is never run by this process.
#include "app/routes_update.h"

#include <mutex>
#include <shared_mutex>
#include <thread>

#include "app/http_json.h"
#include "app/json_body.h"
#include "app/routes.h"
#include "app/server.h"
#include "backup/backup.h"
#include "core/text.h"
#include "platform/platform.h"
#include "runs/source_registry.h"
#include "update/fetch.h"
#include "update/release.h"

namespace tov {
namespace {

constexpr std::chrono::seconds kCheckLimit{50};
// One deadline, started before the feed is fetched, covers both that fetch and the package
// download in apply; the backup between them is not handed the context.
constexpr std::chrono::seconds kApplyLimit{360};
constexpr std::string_view kNoFeed = "配布先が未設定です";

void answerState(Server& s, httplib::Response& res) {
  JsonWriter w;
  update::writeUpdaterState(w, s.folder);
  jsonResponse(res, 200, std::move(w));
}

// Clears `closing` and `updating` when the apply ends without a hand-over.
class ApplyClaim {
 public:
  explicit ApplyClaim(Server& s) : s_(s) {}
  // Takes `mu` exclusively, so a claim must not go out of scope while its own thread holds that
  // lock; apply therefore creates it after the block that sets the flags has released the lock.
  ~ApplyClaim() {
    if (handedOver_) return;
    std::unique_lock lock(s_.mu);
    s_.closing = false;
    s_.updating = false;
  }
  // Once called, the destructor leaves both flags set and the studio stays closed to changes until
  // the process ends.
  void handOver() { handedOver_ = true; }

 private:
  Server& s_;
  bool handedOver_ = false;
};

// The release the operator confirmed: apply installs this one or none.
struct Confirmed {
  std::string version;
  std::string packageSHA256;
};

// Works from cheap checks to costly ones. Up to the busy test nothing is marked, so a plain return
// is enough; after it, each early return relies on `claim` to reopen the studio.
void apply(Server& s, const UpdateRouteOptions& options, const httplib::ContentReader* body,
           httplib::Response& res) {
  const std::string feed = update::configuredFeed(s.folder);
  if (feed.empty()) return errResponse(res, 409, kNoFeed);
  Confirmed confirmed;
  // Other keys are checked for valid JSON and skipped. An empty body is an error here, while an
  // object lacking a key gets through and is caught by the test for empty strings below.
  if (Error e = readJsonBody(body, [&](std::string_view key, json::od::value& v) -> Error {
        if (key == "version") return json::decode(v, &confirmed.version);
        if (key == "packageSHA256") return json::decode(v, &confirmed.packageSHA256);
        return json::validate(v);
      })) {
    return errResponse(res, 400, e);
  }
  if (confirmed.version.empty() || confirmed.packageSHA256.empty()) {
    return errResponse(res, 400, "適用する更新のversionとpackageSHA256を指定してください");
  }
  {
    // Testing and marking share one exclusive lock, so no other holder of `mu` can start work
    // between the two.
    std::unique_lock lock(s.mu);
    if (busyLocked(s)) {
      return errResponse(res, 409, "作業中の更新は禁止です。作業を停止しバックアップを保全してください");
    }
    s.closing = true;
    s.updating = true;
  }
  ApplyClaim claim(s);
  const Context ctx = Context::withTimeout(Context::background(), kApplyLimit);

  auto release = update::fetchSignedRelease(ctx, feed, s.folder);
  if (!release.ok()) return errResponse(res, 422, release.error());
  // Both values must match. With 0.5.0 confirmed and 0.6.0 now in the feed the answer is 409, and
  // so it is for the same version with another package digest. This comes before the backup and
  // the download, so a mismatch leaves no staging file.
  if (release->version != confirmed.version || release->packageSHA256 != confirmed.packageSHA256) {
    return errResponse(res, 409,
                       format("確認したv%sと配布中の更新（v%s）が一致しません。もう一度確認してください",
                              {confirmed.version, release->version}));
  }
  auto program = options.programPathForTest ? options.programPathForTest() : platform::executablePath();
  if (!program.ok()) return errResponse(res, 500, program.error());
  if (toLower(baseName(*program)) != toLower(platform::programFileName())) {
    return errResponse(res, 409, "配布版EXEから起動した場合だけ自動更新できます");
  }
  // Cutting off the base name keeps the trailing separator: "/a/program/X" gives "/a/program/".
  // The updater and the staging file are both looked for beside the running program, not in the
  // data folder `s.folder`.
  const std::string folder = program->substr(0, program->size() - baseName(*program).size());
  const std::string updater = joinPath(folder, platform::updaterFileName());
  if (!isRegularFile(updater)) {
    return errResponse(res, 409, "更新補助EXEが見つかりません。ZIPを丸ごと展開してください");
  }
  // `mu` is passed along and is not held here. A failed backup ends the apply before the staging
  // file is touched.
  auto backup = saveFullBackupLocal(s.folder, s.mu, s.arc, s.diag);
  if (!backup.ok()) return errResponse(res, 409, errorf("更新前の原典保全ができません: %w", {backup.error()}));
  const std::string staging = joinPath(folder, platform::stagingFileName(release->version));
  // An error stops the apply, a non-empty `removed` is the reason an unfit file was deleted, and
  // `reusable` means the package is already there. A removed or absent file leaves `reusable`
  // false and leads to the download.
  auto stale = update::checkStaging(staging, *release);
  if (!stale.ok()) return errResponse(res, 409, stale.error());
  if (!stale->removed.empty()) {
    JsonWriter details;
    details.beginObject().field("action", "staleStagingRemoved").field("path", staging).field("reason", stale->removed);
    s.diagDetail("update", "warn", details.endObject().take());
  }
  if (!stale->reusable) {
    if (Error e = update::downloadVerifiedExe(ctx, feed, staging, *release)) return errResponse(res, 422, e);
  }

  // Name and value pairs. `--target` and `--staged` lie in the program folder, `--data` and
  // `--status` in the studio's data folder.
  const std::vector<std::string> args = {
      "--parent-pid", std::to_string(platform::currentProcessId()),
      "--target",     *program,
      "--staged",     staging,
      "--sha256",     release->packageSHA256,
      "--version",    release->version,
      "--data",       s.folder,
      "--status",     joinPath(s.folder, update::kResultFile),
  };
  // A failed start reopens the studio but keeps the staging file, which the next apply can reuse
  // through checkStaging.
  if (Error e = platform::startDetachedProcess(updater, args)) {
    return errResponse(res, 500, errorf("更新補助EXEの起動失敗: %w", {e}));
  }
  // From here the flags stay set, so the code below must reach the shutdown thread; an early
  // return would leave a running studio that refuses changes.
  claim.handOver();

  JsonWriter details;
  details.beginObject()
      .field("action", "handoff")
      .field("version", release->version)
      .field("archiveBackupVerified", true)
      .field("backupSHA256", backup->sha256)
      .endObject();
  s.diagDetail("update", "info", details.take());

  JsonWriter w;
  w.beginObject()
      .field("backupVerified", true)
      .field("message", "検証済みバックアップを保存しました。アプリを終了して更新します")
      .field("updating", true)
      .field("version", release->version)
      .endObject();
  jsonResponse(res, 200, std::move(w));

  // The server lives until the process ends; the shutdown is what ends it.
  std::thread([&s, options] {
    // The HTTP library sends the answer after the handler returns, so the wait has to happen on
    // another thread. That thread outlives the request and therefore holds its own copy of
    // `options`.
    std::this_thread::sleep_for(options.handoverDelay);
    closeAppWindow(s);
    shutdownServer(s, options.exit);
  }).detach();
}

}  // namespace

// The result is a snapshot, since the lock is gone on return. Apply does not use it, because it
// must set its flags under the same lock as the test.
bool idleForUpdate(Server& s) {
  std::shared_lock lock(s.mu);
  return !busyLocked(s);
}

void registerUpdateRoutes(Server& server, Router& router) {
  registerUpdateRoutes(server, router, UpdateRouteOptions());
}

// The handlers keep a reference to `server`, which must outlive the router, while the apply
// handler stores its own copy of `options`.
void registerUpdateRoutes(Server& server, Router& router, UpdateRouteOptions options) {
  router.get("/api/update/status",
             [&server](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
               answerState(server, res);
             });

  router.post("/api/update/config", [&server](const httplib::Request&, httplib::Response& res,
                                              const httplib::ContentReader* body) {
    if (!idleForUpdate(server)) return errResponse(res, 409, "作業中は更新設定を変更できません");
    std::string url;
    if (Error e = readJsonBody(body, [&](std::string_view key, json::od::value& v) -> Error {
          if (key == "url") return json::decode(v, &url);
          return json::validate(v);
        })) {
      return errResponse(res, 400, e);
    }
    const std::string trimmed(trimSpace(url));
    // A blank URL skips the format check and is saved as empty, which clears the feed.
    if (!trimmed.empty()) {
      if (auto checked = update::exactHTTPSURL(trimmed); !checked.ok()) return errResponse(res, 400, checked.error());
    }
    if (Error e = update::saveFeed(server.folder, trimmed)) return errResponse(res, 500, e);
    answerState(server, res);
  });

  router.post("/api/update/check", [&server](const httplib::Request&, httplib::Response& res,
                                             const httplib::ContentReader*) {
    const std::string feed = update::configuredFeed(server.folder);
    if (feed.empty()) return errResponse(res, 409, kNoFeed);
    auto release =
        update::fetchSignedRelease(Context::withTimeout(Context::background(), kCheckLimit), feed, server.folder);
    JsonWriter w;
    if (release.ok()) {
      w.beginObject().field("available", true).key("release");
      update::writePayload(w, *release);
      // Being up to date arrives as an error and is recognised by this phrase in its message.
      // Rewording the message in the update code without changing this line would turn the answer
      // into a 422.
      w.endObject();
    } else if (release.error().message().find("新しいバージョンではありません") != std::string::npos) {
      w.beginObject().field("currentVersion", update::programVersion()).field("upToDate", true).endObject();
    } else {
      return errResponse(res, 422, release.error());
    }
    jsonResponse(res, 200, std::move(w));
  });

  router.post("/api/update/apply", [&server, options](const httplib::Request&, httplib::Response& res,
                                                      const httplib::ContentReader* body) {
    apply(server, options, body, res);
  });
}

}  // namespace tov
