#include "runs/server_state.h"

#include "runs/browser_page.h"
#include "runs/task_runner.h"

namespace tov {

ServerState::ServerState(std::string folderPath, std::string browserPath)
    : diag(folderPath), folder(std::move(folderPath)), browser(std::move(browserPath)) {
  run.Status = "待機中";
}

ServerState::~ServerState() { cancelAndWaitAllTasks(*this); }

void ServerState::diagLog(std::string_view category, std::string_view message) {
  diag.log(category, message);
}

void ServerState::diagDetail(std::string_view category, std::string_view level,
                             std::string detailsJson) {
  diag.detail(category, level, std::move(detailsJson));
}

namespace {

void append(ServerState& s, List<std::string>& history, size_t keep, std::string_view category,
            std::string_view message) {
  appendHistory(history, std::string(message), keep);
  s.diagLog(category, message);
}

}  // namespace

void ServerState::logRun(std::string_view message) { append(*this, run.History, 70, "collection", message); }
void ServerState::sourceLog(std::string_view message) { append(*this, sourceRun.History, 100, "source-scan", message); }
void ServerState::branchLog(std::string_view message) { append(*this, branchRun.History, 60, "branch-audit", message); }
void ServerState::recheckLog(std::string_view message) { append(*this, recheckRun.History, 60, "recheck", message); }

}  // namespace tov
