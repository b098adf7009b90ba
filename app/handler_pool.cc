#include "app/handler_pool.h"

namespace tov {

HandlerPool::HandlerPool(size_t maxThreads, std::chrono::milliseconds idleEnd)
    : maxThreads_(maxThreads), idleEnd_(idleEnd) {}

HandlerPool::~HandlerPool() { shutdown(); }

void HandlerPool::run(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopping_) {
    lock.unlock();
    job();
    return;
  }
  jobs_.push_back(std::move(job));
  joinFinished(lock);
  if (idle_ >= jobs_.size() || running_.size() >= maxThreads_) {
    wakeUp_.notify_one();
    return;
  }
  auto self = running_.emplace(running_.end());
  // The thread finds its own entry through `self`; it reads it only under
  // mu_, which is held until the entry is filled.
  *self = std::thread([this, self] { work(self); });
}

void HandlerPool::shutdown() {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  wakeUp_.notify_all();
  // Threads end once the queue is empty; each moves itself to finished_.
  while (!running_.empty() || !finished_.empty()) {
    joinFinished(lock);
    if (!running_.empty()) wakeUp_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

void HandlerPool::joinFinished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::list<std::thread> done;
  done.swap(finished_);
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

void HandlerPool::work(std::list<std::thread>::iterator self) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++idle_;
    bool got = wakeUp_.wait_for(lock, idleEnd_, [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!got || jobs_.empty()) break;  // idle for long, or stopping with nothing left
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
  finished_.splice(finished_.end(), running_, self);
  wakeUp_.notify_all();
}

}  // namespace tov
