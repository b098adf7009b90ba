// Restoring the workflow state at start-up from its checkpoint.
#include "app/server.h"
#include "runs/workflow.h"

namespace tov {

void Server::loadWorkflowCheckpoint() { tov::loadWorkflowCheckpoint(*this); }

}  // namespace tov
