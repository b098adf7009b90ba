// CacheWarmer: builds what readers keep beside a newly loaded archive (the
// page-list search index, the records' text index, the recheck and
// difference indexes) on one background thread, so the first search, review
// plan or recheck count after a load, import or merge does not pay for it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "archive/archive.h"
#include "runs/server_state.h"

namespace tov {

class CacheWarmer {
 public:
  // Warms the archives of `s`, which outlives this.
  explicit CacheWarmer(const ServerState& s);
  // Stops after the step in progress and joins the thread.
  ~CacheWarmer();
  CacheWarmer(const CacheWarmer&) = delete;
  CacheWarmer& operator=(const CacheWarmer&) = delete;

  // Warms `arc`; a newer call replaces a request still waiting. Any thread.
  void warm(std::shared_ptr<Archive> arc);
  // Blocks until nothing is waiting or being warmed (tests and benchmarks).
  void waitIdle();

 private:
  void loop();
  void warmOne(const std::shared_ptr<Archive>& arc);

  const ServerState& server_;
  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::shared_ptr<Archive> pending_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tov
