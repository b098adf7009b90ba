/*
 * Writes the state of each kind of run as a JSON object and keeps the history lists short. Each
 * toJson opens and closes its own object, so one can serve as a value inside another, as the
 * options do inside the workflow state. The functions take no lock, so the caller must keep the
 * state from changing while it is written.
 */
#include "runs/run_states.h"

#include "core/clock.h"

namespace tov {

void toJson(JsonWriter& w, const Run& r) {
  w.beginObject()
      .field("running", r.Running)
      .field("done", r.Done)
      .field("goal", r.Goal)
      .field("requested", r.Requested)
      .field("status", r.Status)
      .field("lastUrl", r.LastURL)
      .field("lastError", r.LastError)
      .field("startedAt", r.StartedAt)
      .field("lastVisit", r.LastVisit)
      .field("minSeconds", r.MinSeconds);
  // Left out when empty, unlike `lastError` and the other strings above, which are written even
  // when empty.
  if (!r.Kind.empty()) w.field("kind", r.Kind);
  w.field("autoBranches", r.AutoBranches)
      .field("branchAudited", r.BranchAudited)
      .field("branchOutcomes", r.BranchOutcomes)
      .field("branchReview", r.BranchReview);
  // A zero is left out here, while the other branch counts are written as 0.
  if (r.BranchNoControls != 0) w.field("branchNoControls", r.BranchNoControls);
  w.stringList("history", r.History).endObject();
}

void toJson(JsonWriter& w, const SourceState& s) {
  w.beginObject()
      .field("startedAt", s.StartedAt)
      .field("running", s.Running)
      .field("done", s.Done)
      .field("goal", s.Goal)
      .field("status", s.Status)
      .field("lastUrl", s.LastURL)
      .field("lastError", s.LastError)
      .stringList("history", s.History)
      .field("minSeconds", s.MinSeconds);
  if (!s.Kind.empty()) w.field("kind", s.Kind);
  w.endObject();
}

void toJson(JsonWriter& w, const BranchState& b) {
  w.beginObject()
      .field("running", b.Running)
      .field("url", b.URL)
      .field("status", b.Status)
      .intList("expected", b.Expected)
      .intList("captured", b.Captured)
      .field("lastError", b.LastError)
      .stringList("history", b.History)
      .field("startedAt", b.StartedAt)
      .endObject();
}

void toJson(JsonWriter& w, const RecheckState& r) {
  w.beginObject()
      .field("running", r.Running)
      .field("mode", r.Mode)
      .field("done", r.Done)
      .field("goal", r.Goal)
      .field("lastUrl", r.LastURL)
      .field("status", r.Status)
      .field("errors", r.Errors)
      .field("differences", r.Differences)
      .field("textReviewed", r.TextReviewed)
      .field("branchReviewed", r.BranchReviewed)
      .field("noControls", r.NoControls)
      .field("startedAt", r.StartedAt)
      .stringList("history", r.History)
      .endObject();
}

void toJson(JsonWriter& w, const WorkflowOptions& o) {
  w.beginObject()
      .field("collectLimit", o.CollectLimit)
      .field("collectInterval", o.CollectInterval)
      .field("kind", o.Kind)
      .field("autoBranches", o.AutoBranches)
      .field("recheckMode", o.RecheckMode)
      .field("recheckLimit", o.RecheckLimit)
      .field("recheckInterval", o.RecheckInterval)
      .endObject();
}

void toJson(JsonWriter& w, const WorkflowState& s) {
  w.beginObject()
      .field("running", s.Running)
      .field("stage", s.Stage)
      .field("status", s.Status)
      .field("snapshot", s.Snapshot)
      .field("startedAt", s.StartedAt);
  // Absent until a finish time is set.
  if (!s.FinishedAt.empty()) w.field("finishedAt", s.FinishedAt);
  // Writes only the name; the next call must supply the value, or the object would be malformed.
  w.key("config");
  toJson(w, s.Config);
  w.field("collected", s.Collected)
      .field("collectGoal", s.CollectGoal)
      .field("reviewed", s.Reviewed)
      .field("reviewGoal", s.ReviewGoal)
      .field("differences", s.Differences)
      .field("backupVerified", s.BackupVerified);
  // `backupVerified` is written either way, so a reader can tell the state without the file name
  // and the hash.
  if (!s.BackupFile.empty()) w.field("backupFile", s.BackupFile);
  if (!s.BackupSHA256.empty()) w.field("backupSHA256", s.BackupSHA256);
  w.field("resumeAvailable", s.ResumeAvailable).field("finalBackupVerified", s.FinalBackupVerified);
  if (!s.FinalBackupFile.empty()) w.field("finalBackupFile", s.FinalBackupFile);
  w.stringList("history", s.History).endObject();
}

// Adds a line and keeps the newest `keep`: with 60 kept, the 61st line pushes out the first.
void appendHistory(List<std::string>& history, const std::string& message, size_t keep) {
  // The single space separates the time from the message, so the time itself must contain none for
  // a reader that cuts there.
  history.push_back(now() + " " + message);
  auto& items = history.items();
  // The size test is needed because end() minus `keep` would lie before begin() in a shorter list.
  if (items.size() > keep) items.erase(items.begin(), items.end() - static_cast<long>(keep));
}

}  // namespace tov
