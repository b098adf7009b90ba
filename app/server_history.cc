// The run histories of the four browsing tasks.
#include "app/server.h"

namespace tov {
namespace {

// Records one message in two places: the task's own history, through appendHistory with the task's
// `keep`, and the diagnostic log under `category`. The history stores strings, so it gets its own
// copy of the viewed text.
void append(Server& s, List<std::string>& history, size_t keep, std::string_view category,
            std::string_view message) {
  appendHistory(history, std::string(message), keep);
  s.diagLog(category, message);
}

}  // namespace

void Server::logRun(std::string_view message) { append(*this, run.History, 70, "collection", message); }
void Server::sourceLog(std::string_view message) { append(*this, sourceRun.History, 100, "source-scan", message); }
void Server::branchLog(std::string_view message) { append(*this, branchRun.History, 60, "branch-audit", message); }
void Server::recheckLog(std::string_view message) { append(*this, recheckRun.History, 60, "recheck", message); }

}  // namespace tov
