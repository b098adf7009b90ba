// Restoring the workflow state at start-up. Until the workflow lands there is
// no checkpoint to read and the state stays in its initial form.
#include "app/server.h"

namespace tov {

void Server::loadWorkflowCheckpoint() {}

}  // namespace tov
