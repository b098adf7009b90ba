#include "app/cache_warmer.h"

#include "archive/recheck_index.h"
#include "core/memory.h"
#include "reports/diff_profile.h"

namespace tov {

CacheWarmer::CacheWarmer(const ServerState& s) : server_(s) {}

CacheWarmer::~CacheWarmer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    pending_.reset();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CacheWarmer::warm(std::shared_ptr<Archive> arc) {
  if (!arc) return;
  std::lock_guard lock(mu_);
  if (stopping_) return;
  pending_ = std::move(arc);
  if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  wake_.notify_all();
}

void CacheWarmer::waitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return stopping_ || (!pending_ && !busy_); });
}

void CacheWarmer::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || pending_; });
    if (stopping_) break;
    std::shared_ptr<Archive> arc = std::move(pending_);
    busy_ = true;
    lock.unlock();
    warmOne(arc);
    arc.reset();  // freeing a replaced archive happens here, not under mu_
    // Building the indexes frees as much scratch memory as they keep.
    releaseFreedMemory();
    lock.lock();
    busy_ = false;
    idle_.notify_all();
  }
  busy_ = false;
  idle_.notify_all();
}

void CacheWarmer::warmOne(const std::shared_ptr<Archive>& arc) {
  // These read only what never changes in one archive: no lock needed.
  (void)arc->search();
  (void)arc->documentTextIndex();
  auto stopping = [&] {
    std::lock_guard lock(mu_);
    return stopping_ || pending_ != nullptr;
  };
  if (stopping()) return;
  // The review indexes also read the logs' observations, which grow under
  // the write lock: built under the read lock, as a reader would, and only
  // while this archive is still the server's. A running task replaces or
  // extends the archive page by page and the operator is not reviewing
  // meanwhile, so its writes never wait for a warm-up.
  std::shared_lock lock(server_.mu);
  if (server_.arc.get() != arc.get() || busyLocked(server_)) return;
  (void)indexedCounts(arc.get());
  (void)indexedDiffProfiles(arc.get(), 1, "");
  (void)arc->textIndexes();
}

}  // namespace tov
