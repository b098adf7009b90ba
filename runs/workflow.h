// The workflow: one background task that chains collect → verified backup →
// recheck → verified final backup, driving the collection run and the recheck
// in their managed form and waiting for each. Every stage change and ending
// goes through workflowStep / workflowFinish, which also rewrite the
// checkpoint workflow-last.json, so an interrupted workflow is shown after a
// restart and can be resumed from the recheck (never restarted on its own).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_read.h"
#include "runs/run_states.h"
#include "runs/server_state.h"

namespace tov {

// The checkpoint file in the data folder.
inline constexpr std::string_view kWorkflowCheckpoint = "workflow-last.json";

// Members of a workflow backup's file name.
inline constexpr std::string_view kBackupNamePrefix = "Tolvane_Studio_full_backup_";

// Decoders for the options (a command body) and the checkpoint. Absent keys
// stay zero or empty; unknown keys are ignored.
Error decode(json::od::value& v, WorkflowOptions* out);
// One member of the options object (a command body read member by member).
Error decodeWorkflowOption(std::string_view key, json::od::value& v, WorkflowOptions* out);
Error decode(json::od::value& v, WorkflowState* out);

// The options' bounds, first failure first; the Japanese message names them.
Error validateWorkflowOptions(const WorkflowOptions& o);

// Writes `state` to the checkpoint (two-space indentation, atomically).
Error persistWorkflow(const ServerState& s, const WorkflowState& state);

// Start-up: restores the last workflow from the checkpoint. A workflow that
// was running becomes "中断" (written back); one of another snapshot than the
// loaded one is marked "別アーカイブの過去記録" in memory only. A missing or
// unreadable checkpoint leaves the zero state. Runs before serving; no lock.
void loadWorkflowCheckpoint(ServerState& s);

// A new stage while the workflow goes on: stage, status, and the note (when
// not empty) in the history (newest 32 lines) and the diagnostic log; then
// the checkpoint. Its error means the workflow must stop. Hold no lock.
Error workflowStep(ServerState& s, const std::string& stage, const std::string& status, const std::string& note);
// The end of the workflow: not running, stage, status, end time and the
// note; then the checkpoint (a failure is only logged). The task runner
// clears the workflow's slots as it does every task's. Hold no lock.
void workflowFinish(ServerState& s, const std::string& stage, const std::string& status, const std::string& note);

// Checks the options and every exclusion, makes a fresh state and starts the
// workflow task. The error's message is the refusal. Hold no lock.
Error startWorkflow(ServerState& s, const WorkflowOptions& options);

// POST /api/workflow/stop: cancels the workflow, the collection run and the
// recheck, whichever are present. Takes the write lock.
void stopWorkflow(ServerState& s);

// Whether a resume would be offered now: nothing runs, the stored state
// allows it and its first backup is still in verified-backups/. Takes the
// read lock; hold no lock when calling.
bool resumeCandidate(ServerState& s);

// Proves the backup named by `state` is an earlier state of the current
// archive: same queue order, nothing completed lost, and its document, collected
// and branch records each a prefix of the current ones. A backup that is not
// an earlier state fails with the kind kNotEarlierState. Takes the read lock
// only for the export.
extern const ErrorKind kNotEarlierState;
Error verifyResumeBackup(ServerState& s, const WorkflowState& state);

// The stage of a workflow whose backup proved not to be an earlier state of
// the archive: resume is no longer offered.
inline constexpr std::string_view kStageResumeImpossible = "再開不可";

// Continues an ended workflow from the recheck after a fresh verified backup;
// `recheckLimit` 0 keeps the stored limit. The error's message is the
// refusal. Hold no lock.
Error resumeWorkflow(ServerState& s, int recheckLimit);

}  // namespace tov
