// The threads that run requests. A job starts at once on an idle thread or,
// when none is idle, on a new one up to a cap, so a slow request never holds
// up another; threads idle for a while end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tov {

// THREAD-SAFETY: run and shutdown may be called from any thread.
class HandlerPool {
 public:
  HandlerPool(size_t maxThreads, std::chrono::milliseconds idleEnd);
  ~HandlerPool();

  // Runs `job` on a pool thread; after shutdown it runs on the caller's.
  void run(std::function<void()> job);
  // Waits for every job given so far, then ends the threads. Idempotent.
  void shutdown();

 private:
  void work(std::list<std::thread>::iterator self);
  void joinFinished(std::unique_lock<std::mutex>& lock);

  const size_t maxThreads_;
  const std::chrono::milliseconds idleEnd_;
  std::mutex mu_;
  std::condition_variable wakeUp_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::list<std::thread> running_;          // guarded by mu_
  std::list<std::thread> finished_;         // guarded by mu_: ended, not yet joined
  size_t idle_ = 0;                         // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
};

}  // namespace tov
