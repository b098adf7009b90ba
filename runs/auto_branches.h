// Automatic branch capture: right after a transcript page's initial display
// was captured, and while the browser still shows it, every visible outcome is
// clicked and read, and the result is one branch audit.
#pragma once

#include <string>
#include <vector>

#include "archive/record.h"
#include "browser/page_capture.h"
#include "core/context.h"
#include "runs/browser_page.h"
#include "runs/server_state.h"
#include "archive/status_texts.h"

namespace tov {

// What an automatic branch capture returns: the audit, and whether the page
// showed outcome labels or buttons at all (false: nothing to save). The
// audit statuses kAllBranchesConfirmed and kNoVisibleBranches are in
// status_texts.h.
struct AutoBranchResult {
  BranchAuditDelta audit;
  bool found = false;
};

// The JP text of one display: its JP lines, or its DOM JP lines when the text
// yields none, joined with line feeds.
std::string displayJPText(const renderedState& display);

// The `branchCoverage` of one outcome's record: a JSON object with its keys
// in alphabetical order.
std::string outcomeCoverage(std::string_view auditVersion, int n, const std::vector<int>& expected,
                            std::string_view note, std::string_view status);

// The order in which outcomes are visited: the second to the last, then the
// first, so the outcome shown first is selected last.
std::vector<int> outcomeVisitOrder(const std::vector<int>& expected);

// Clicks through every visible outcome of the page at `url` that `page` still
// shows in its initial display `initial` (from which `base` was built) and
// returns the audit; `found` is false when the page shows neither outcome
// labels nor outcome buttons. Never fails: failures become the audit's status
// and note. Takes the read lock only to compare with the document's records.
// Hold no lock when calling; `ctx` carries the caller's time limit.
AutoBranchResult collectAutomaticBranches(ServerState& s, const Context& ctx, BrowserPage& page,
                                          const std::string& title, const std::string& url,
                                          const renderedState& initial, const Record& base);

// Validates, appends and applies `audit` and keeps the collection run's branch
// counters and history. Takes the write lock itself; on error nothing changes.
Error saveAutomaticBranch(ServerState& s, const BranchAuditDelta& audit);

}  // namespace tov
