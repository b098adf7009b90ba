// Loading the active archive at start-up. Until the archive store is wired in
// there is nothing to load: the server starts without an archive. This file
// is replaced when loading lands.
#include "app/server.h"

namespace tov {

Error Server::loadActive() { return Error(); }

}  // namespace tov
