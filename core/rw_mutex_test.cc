#include "core/rw_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace tov {
namespace {

TEST(RwMutexTest, ReadersShareWritersExclude) {
  RwMutex mu;
  {
    std::shared_lock a(mu);
    std::shared_lock b(mu);
    EXPECT_FALSE(mu.try_lock());
  }
  {
    std::unique_lock w(mu);
    EXPECT_FALSE(mu.try_lock_shared());
    EXPECT_FALSE(mu.try_lock());
  }
  EXPECT_TRUE(mu.try_lock_shared());
  mu.unlock_shared();
}

TEST(RwMutexTest, WaitingWriterGoesBeforeLaterReaders) {
  RwMutex mu;
  std::mutex orderMu;
  std::vector<std::string> order;
  auto note = [&](const char* who) {
    std::lock_guard<std::mutex> l(orderMu);
    order.push_back(who);
  };

  // Code that names the standard type gets the same lock.
  std::shared_mutex& asStandard = mu;
  mu.lock_shared();  // a reader that is still busy
  std::thread writer([&] {
    std::unique_lock w(mu);
    note("writer");
  });
  // Once the writer waits, a new reader must not get in. Bounded only so
  // that a lock that lets readers pass fails instead of hanging.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool writerWaiting = false;
  while (!writerWaiting && std::chrono::steady_clock::now() < deadline) {
    if (asStandard.try_lock_shared()) {
      asStandard.unlock_shared();
      std::this_thread::yield();
    } else {
      writerWaiting = true;
    }
  }
  EXPECT_TRUE(writerWaiting) << "new readers kept getting in past a waiting writer";
  std::thread laterReader([&] {
    std::shared_lock<std::shared_mutex> r(asStandard);
    note("reader");
  });
  mu.unlock_shared();
  writer.join();
  laterReader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
}

}  // namespace
}  // namespace tov
