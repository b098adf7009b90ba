// The state records of the five background tasks, as the status route and
// the diagnostic export publish them.
#pragma once

#include <string>

#include "core/json_writer.h"

namespace tov {

// The collection run.
struct Run {
  bool Running = false;
  int Done = 0;
  int Goal = 0;
  int Requested = 0;
  std::string Status;
  std::string LastURL;
  std::string LastError;
  std::string StartedAt;
  std::string LastVisit;
  int MinSeconds = 0;
  std::string Kind;  // omitted when empty
  bool AutoBranches = false;
  int BranchAudited = 0;
  int BranchOutcomes = 0;
  int BranchReview = 0;
  int BranchNoControls = 0;  // omitted when 0
  List<std::string> History;
};

// The source scan.
struct SourceState {
  std::string StartedAt;
  bool Running = false;
  int Done = 0;
  int Goal = 0;
  std::string Status;
  std::string LastURL;
  std::string LastError;
  List<std::string> History;
  int MinSeconds = 0;
  std::string Kind;  // omitted when empty
};

// The single-page branch audit.
struct BranchState {
  bool Running = false;
  std::string URL;
  std::string Status;
  List<int> Expected;
  List<int> Captured;
  std::string LastError;
  List<std::string> History;
  std::string StartedAt;
};

// The recheck run.
struct RecheckState {
  bool Running = false;
  std::string Mode;
  int Done = 0;
  int Goal = 0;
  std::string LastURL;
  std::string Status;
  int Errors = 0;
  int Differences = 0;
  int TextReviewed = 0;
  int BranchReviewed = 0;
  int NoControls = 0;
  std::string StartedAt;
  List<std::string> History;
};

struct WorkflowOptions {
  int CollectLimit = 0;
  int CollectInterval = 0;
  std::string Kind;
  bool AutoBranches = false;
  std::string RecheckMode;
  int RecheckLimit = 0;
  int RecheckInterval = 0;
};

// The workflow, also written to the checkpoint file.
struct WorkflowState {
  bool Running = false;
  std::string Stage;
  std::string Status;
  std::string Snapshot;
  std::string StartedAt;
  std::string FinishedAt;  // omitted when empty
  WorkflowOptions Config;
  int Collected = 0;
  int CollectGoal = 0;
  int Reviewed = 0;
  int ReviewGoal = 0;
  int Differences = 0;
  bool BackupVerified = false;
  std::string BackupFile;    // omitted when empty
  std::string BackupSHA256;  // omitted when empty
  bool ResumeAvailable = false;
  bool FinalBackupVerified = false;
  std::string FinalBackupFile;  // omitted when empty
  List<std::string> History;
};

// The state records of the five tasks under the names the status answer
// uses. ServerState derives from it, so a status answer copies all five at
// one locked moment with `TaskStates copy = s;`.
struct TaskStates {
  Run run;
  SourceState sourceRun;
  BranchState branchRun;
  RecheckState recheckRun;
  WorkflowState workflow;
};

void toJson(JsonWriter& w, const Run& r);
void toJson(JsonWriter& w, const SourceState& s);
void toJson(JsonWriter& w, const BranchState& b);
void toJson(JsonWriter& w, const RecheckState& r);
void toJson(JsonWriter& w, const WorkflowOptions& o);
void toJson(JsonWriter& w, const WorkflowState& s);

// Appends "<now> <message>" to `history`, keeping only the newest `keep` lines.
void appendHistory(List<std::string>& history, const std::string& message, size_t keep);

}  // namespace tov
