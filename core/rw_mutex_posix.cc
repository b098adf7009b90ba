#include "core/rw_mutex.h"

#include <pthread.h>

#include <cstdlib>

namespace tov {

RwMutex::RwMutex() {
#if defined(__GLIBCXX__) && defined(_GLIBCXX_USE_PTHREAD_RWLOCK_T) && defined(__GLIBC__)
  // The base class holds a statically initialised pthread lock that nothing
  // has used yet: set it up again with writer preference.
  auto* lock = static_cast<pthread_rwlock_t*>(native_handle());
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_destroy(lock);
  if (pthread_rwlock_init(lock, &attr) != 0) std::abort();
  pthread_rwlockattr_destroy(&attr);
#else
#error "RwMutex needs a writer-preferring lock on this platform"
#endif
}

}  // namespace tov
