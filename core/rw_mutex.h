// A reader-writer lock that lets a waiting writer in: once a writer waits, new
// readers queue behind it, so a steady stream of overlapping readers cannot
// hold a writer off (the C library's default lock lets readers pass).
//
// It is a std::shared_mutex whose underlying lock is set up to prefer
// writers, so every caller works with it unchanged: std::shared_lock,
// std::unique_lock and std::lock_guard, with or without spelling the type,
// and code that binds it as a std::shared_mutex gets the same preference.
#pragma once

#include <shared_mutex>

namespace tov {

// THREAD-SAFETY: as std::shared_mutex. Not recursive: a thread that holds the
// read lock must not take it again, since a writer that arrived in between
// would make it wait for itself.
class RwMutex : public std::shared_mutex {
 public:
  RwMutex();
  RwMutex(const RwMutex&) = delete;
  RwMutex& operator=(const RwMutex&) = delete;
};

}  // namespace tov
