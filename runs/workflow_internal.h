// What the workflow's start and its resume share.
#pragma once

#include <functional>
#include <string>

#include "backup/backup.h"
#include "core/context.h"
#include "runs/run_states.h"
#include "runs/server_state.h"
#include "runs/task_runner.h"

namespace tov::internal {

// Appends "<now> <note>" to the history without trimming it.
void appendUncapped(WorkflowState& w, const std::string& note);

// A verified full backup of the server's archive.
Result<BackupSummary> saveBackup(ServerState& s);
// Makes `backup` the one a resume verifies: backupVerified, its name and hash.
// Takes the write lock.
void keepAsFirstBackup(ServerState& s, const BackupSummary& backup);

// The task of a workflow in the workflow's slot; `body` ends it through
// workflowFinish on every path.
TaskSpec workflowTask(std::function<void(const Context& ctx)> body);

// The recheck (when any page is due) and the final backup, then the end.
// Runs on the workflow's thread; hold no lock.
void executeWorkflowRecheckAndFinal(ServerState& s, const Context& ctx, const WorkflowOptions& o);

}  // namespace tov::internal
