// Caches that readers keep beside one archive, one per type, made on first
// use. They die with the archive, so an archive replaced as a whole (import,
// merge, overlay edit) starts with none; a cache that the archive outgrows by
// its appends (a collected page, an audit) brings itself up to date when it
// is next read, under the server's read lock, by comparing the archive's
// observation counts with the ones it was built at.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace tov {

class DerivedCaches {
 public:
  // The cache of type T (default-constructed on first use). Its own
  // members guard themselves: several readers may reach it at once.
  template <class T>
  T& get() const {
    std::lock_guard lock(mu_);
    std::shared_ptr<void>& slot = slots_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }
  // How many caches have been made.
  size_t size() const {
    std::lock_guard lock(mu_);
    return slots_.size();
  }

 private:
  mutable std::mutex mu_;
  mutable std::unordered_map<std::type_index, std::shared_ptr<void>> slots_;
};

}  // namespace tov
