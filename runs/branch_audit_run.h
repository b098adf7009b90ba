// The single-page branch audit: on the operator's request, the outcome
// branches of one collected transcript page are clicked through in a visible
// browser and saved as one branch audit. The initial text is never changed.
#pragma once

#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/branch_audit.h"
#include "core/json_writer.h"
#include "runs/server_state.h"

namespace tov {

// One proposed page.
struct BranchCandidate {
  std::string URL;
  std::string Event;
  List<std::string> Names;
  List<int> Outcomes;
  bool VisualVerified = false;
};
void toJson(JsonWriter& w, const BranchCandidate& c);

// Collected pages whose imported records name at least three outcomes:
// unverified first, then fewer outcomes, then URL. REQUIRES: the server's lock held.
std::vector<BranchCandidate> branchCandidates(const Archive* arc);

// Checks the start and starts the audit task for `url`. Takes the write lock
// for the check-and-set; hold no lock when calling.
Error startBranchAudit(ServerState& s, const std::string& url);

// POST /api/branch-audit/stop. Takes the write lock.
void stopBranchAudit(ServerState& s);

// Failure status and message, logged as "status：message". Takes the write lock.
void setBranchFailure(ServerState& s, const std::string& status, const std::string& message);

// Validates, appends and applies `audit` and publishes it in `branchRun`; a
// failure sets "安全停止". Takes the write lock.
void saveBranchAudit(ServerState& s, const BranchAuditDelta& audit);

}  // namespace tov
