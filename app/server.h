// Server: the one application object. It lives for the whole process and owns
// the data folder, the operation token, the loaded archive, the state of every
// background task and the loopback HTTP server. Route families (app/routes_*.cc)
// and tasks are written against it.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/cache_warmer.h"
#include "app/http_server.h"
#include "app/router.h"
#include "archive/archive.h"
#include "archive/store.h"
#include "backup/merge.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/files.h"
#include "diag/diag_log.h"
#include "runs/server_state.h"

namespace tov {

// An import or merge found a task running or the exit begun when it came to
// put its archive in place; each route answers it with 409 and its message.
extern const ErrorKind kArchiveBusy;

// THREAD-SAFETY: as for ServerState (runs/server_state.h): everything the
// tasks share lives there under `mu`; the fields below are the HTTP side.
class Server : public ServerState, public ApiGuard {
 public:
  // A server for `folder` with `token` and the browser executable `browser`
  // (empty when none was found). The collection run starts as "待機中".
  Server(std::string folder, std::string token, std::string browser);
  ~Server() override;

  // The operation token (48 lowercase hex digits). Set once.
  const std::string token;
  // The loopback HTTP server. Set up once by listen().
  HttpServer httpServer;
  // The listener's address, "127.0.0.1:<port>"; the guard takes the port from
  // it. Set once by listen(), before serving.
  std::string address;
  // Process id of the app window that start-up opened; 0 when none. Guarded by mu.
  int operatorUIProcessPID = 0;
  // Replaces the closing of the app window in tests; unset in the program.
  std::function<int(int pid)> closeUIForTest;
  // Signalled once the exit sequence has shut the server down. Not guarded.
  DoneSignal shutdownDone;
  // Serialises the changes that replace the archive whole and are prepared
  // beside readers (import, merge), so two never interleave. Taken before
  // mu, never while holding it.
  std::mutex changeMu;
  // Runs between an import's or merge's preparation and its swap, with
  // changeMu held and mu not; unset in the program.
  std::function<void()> beforeArchiveSwapForTest;
  // Builds the indexes of every new archive on a thread of its own.
  CacheWarmer warmer{*this};

  // ---- Operations. ----

  // The guard in front of every API route: Host, token, Origin (POST and PUT),
  // update lock (all but GET and HEAD), in that order; the first refusal is
  // answered at once and not logged. Otherwise runs `handler` and, when it
  // answered 400 or more (except on /api/record), writes an "http-error" entry.
  // Takes `mu` only for the brief read of `updating`.
  void protect(const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader* body, const ApiHandler& handler) override;
  // The guard's Host check, also made before the index page hands out the
  // token: Host is exactly 127.0.0.1:<port> or localhost:<port>.
  bool hostAllowed(const httplib::Request& req) const;

  // Imports the upload spooled to `file` (SHA-256 `digest`; empty: hashed
  // while the document is checked) as a new snapshot
  // and puts it in place of `arc`. Readers go on meanwhile: the document is
  // checked and the archive built with no lock held (under changeMu), and the
  // write lock is taken only to rename the files and swap the archive, so a
  // reader sees the old archive or the new one. An error of kind
  // kArchiveBusy means a task or the exit started meanwhile; nothing changed.
  // Hold no lock when calling.
  Result<ImportSummary> importUpload(std::string_view fileName, TempFile file, std::string digest);
  // Merges the upload in `file` into `arc` the same way: the merge is made
  // beside readers from a view of the archive, and made again when the
  // archive changed before the swap. Without an archive it is an import.
  // Hold no lock when calling.
  Result<MergeAnswer> mergeUpload(std::string_view fileName, TempFile file, std::string digest);
  // Appends one collection delta line to the active snapshot's log (synced).
  // REQUIRES: mu held for writing.
  Error appendDelta(const std::string& url, const List<Record>& records, const std::string& at);
  // Hands `arc` to the warmer.
  void warmArchive(std::shared_ptr<Archive> arc) override;

  // Start-up: loads the active snapshot with its overlay and logs. Sets `arc`
  // and `active` only on full success. Runs before listen(); takes no lock.
  // Defined in app/server_archive.cc.
  Error loadActive();
  // Start-up: restores the workflow state from workflow-last.json. Runs after
  // loadActive() and before listen(). Defined in app/server_workflow.cc.
  void loadWorkflowCheckpoint();

  // Binds 127.0.0.1:`port` (0 lets the system choose), installs `routes` and
  // sets `address`. A request header must arrive whole within 5 s; a header
  // line may hold at most 8192 bytes (the library's compiled limit).
  Error listen(int port, Router routes);
  // Serves until stopListening(); returns once open requests have finished.
  // An error means serving failed for another reason.
  Error serve();
  // Stops accepting connections; serve() returns after the open requests end.
  // Safe from any thread, before or during serve(), and more than once.
  void stopListening();
  // Waits up to `limit` for serve() to return after stopListening(); true
  // at once when serve() was never entered or has already returned.
  bool waitServingEnded(std::chrono::milliseconds limit);
  // Stops the listener and signals shutdownDone at once, without waiting for
  // open requests; the exit sequence uses shutdownServer (app/exit.h).
  void shutdown();

 private:
  std::shared_ptr<const Router> routes_;
  // Coordinates stopListening() with a serve() that may not have started yet.
  std::mutex serveMu_;
  bool stopRequested_ = false;
  bool serveEntered_ = false;
  DoneSignal serveReturned_;
};

// Puts `neu` in place as the active archive `name`, starts building its
// indexes off the request path, and returns the archive it replaces,
// which the caller frees after releasing the lock: freeing the largest
// archive takes a while. Defined in app/server_archive.cc.
// REQUIRES: s.mu held for writing.
std::shared_ptr<Archive> swapArchiveLocked(Server& s, std::shared_ptr<Archive> neu, std::string name);

}  // namespace tov
