// Loading the active archive at start-up.
#include "app/server.h"
#include "archive/store.h"

namespace tov {

Error Server::loadActive() {
  auto loaded = ::tov::loadActive(folder);
  if (!loaded.ok()) return loaded.error();
  arc = std::move(loaded->arc);
  active = std::move(loaded->active);
  return Error();
}

}  // namespace tov
