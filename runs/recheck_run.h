// The recheck run: saved transcript pages are revisited in the visible
// browser and what they show now is stored beside the archive as text
// recheck audits and branch audits. A saved record is never changed.
#pragma once

#include <chrono>
#include <string>

#include "archive/record.h"
#include "browser/page_capture.h"
#include "core/context.h"
#include "core/result.h"
#include "runs/browser_page.h"
#include "runs/server_state.h"

namespace tov {

// The prefix of the notes of branch audits made by the branch mode.
inline constexpr std::string_view kBranchRecheckNotePrefix = "再確認バッチv0.2.5：";
// The prefix of the notes of branch audits made by the combined mode.
inline constexpr std::string_view kCombinedRecheckNotePrefix = "統合再確認v0.3.3：";

// Checks the start, replaces `recheckRun` and starts the run over the first
// `limit` pages that recheckEligible(mode) lists. `managed` (the workflow's
// start) allows a start while the workflow runs. On success `recheckDone` is
// the run's fresh done signal and `recheckCancel` stops it. Takes the write
// lock for the check-and-set; hold no lock when calling.
Error startRecheckManaged(ServerState& s, const std::string& mode, int limit, std::chrono::seconds interval,
                          bool managed);

// POST /api/recheck/stop: cancels the workflow and the recheck, whichever
// runs. Takes the write lock.
void stopRecheck(ServerState& s);

// The combined recheck of one page that the run has opened and captured as
// `shown`: its initial text compared with the baseline and its outcome
// branches captured again, stored as one text recheck audit and one branch
// audit, back to back. `page` is the browser showing the page. True when
// the page needs a look.
// Takes the read and the write lock itself; hold no lock when calling.
Result<bool> saveCombinedRecheck(ServerState& s, const Context& ctx, BrowserPage* page, const std::string& title,
                                 const std::string& url, const renderedState& shown);

}  // namespace tov
