// A reader-writer lock that lets a waiting writer in: once a writer waits, new
// readers queue behind it, so a steady stream of overlapping readers cannot
// hold a writer off. Usable wherever a standard shared mutex is
// (std::shared_lock, std::unique_lock, std::lock_guard).
#pragma once

#include <condition_variable>
#include <mutex>

namespace tov {

// THREAD-SAFETY: all members may be called from any thread. Not recursive: a
// thread that holds the read lock must not take it again, since a writer
// that arrived in between would make it wait for itself.
class RwMutex {
 public:
  RwMutex() = default;
  RwMutex(const RwMutex&) = delete;
  RwMutex& operator=(const RwMutex&) = delete;

  void lock() {
    std::unique_lock<std::mutex> l(m_);
    ++waitingWriters_;
    writerTurn_.wait(l, [&] { return !writer_ && readers_ == 0; });
    --waitingWriters_;
    writer_ = true;
  }
  bool try_lock() {
    std::lock_guard<std::mutex> l(m_);
    if (writer_ || readers_ > 0) return false;
    writer_ = true;
    return true;
  }
  void unlock() {
    std::lock_guard<std::mutex> l(m_);
    writer_ = false;
    if (waitingWriters_ > 0) {
      writerTurn_.notify_one();
    } else {
      readerTurn_.notify_all();
    }
  }

  void lock_shared() {
    std::unique_lock<std::mutex> l(m_);
    readerTurn_.wait(l, [&] { return !writer_ && waitingWriters_ == 0; });
    ++readers_;
  }
  bool try_lock_shared() {
    std::lock_guard<std::mutex> l(m_);
    if (writer_ || waitingWriters_ > 0) return false;
    ++readers_;
    return true;
  }
  void unlock_shared() {
    std::lock_guard<std::mutex> l(m_);
    if (--readers_ == 0 && waitingWriters_ > 0) writerTurn_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable writerTurn_;  // a writer may take the lock
  std::condition_variable readerTurn_;  // readers may take the lock
  int readers_ = 0;                     // readers holding the lock
  int waitingWriters_ = 0;
  bool writer_ = false;                 // a writer holds the lock
};

}  // namespace tov
