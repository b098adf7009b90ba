// Windows: std::shared_mutex rests on the threads library's reader-writer
// lock, which already queues new readers behind a waiting writer (the
// writer preference test checks this); nothing needs setting up.
#include "core/rw_mutex.h"

namespace tov {

RwMutex::RwMutex() = default;

}  // namespace tov
