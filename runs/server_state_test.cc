#include "runs/server_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace tov {
namespace {

// The running flag of each task, written out here independently of the table.
bool& runningFlag(ServerState& s, TaskId id) {
  switch (id) {
    case TaskId::kWorkflow: return s.workflow.Running;
    case TaskId::kCollection: return s.run.Running;
    case TaskId::kBranchAudit: return s.branchRun.Running;
    case TaskId::kRecheck: return s.recheckRun.Running;
    case TaskId::kSourceScan: return s.sourceRun.Running;
  }
  std::abort();
}

// Every task is one row with slots of its own, and busyLocked reads them all:
// a start of the workflow's managed tasks passes the workflow, nothing else.
TEST(TaskTable, BusyCountsClosingAndEveryTaskAndAManagedStartOnlyTheBrowsingOnes) {
  ServerState s("/nonexistent-folder", "");
  std::set<std::string_view> names, categories;
  std::set<const void*> slots;
  for (const TaskInfo& t : taskTable()) {
    SCOPED_TRACE(std::string(t.name));
    EXPECT_EQ(&taskInfo(t.id), &t);
    names.insert(t.name);
    categories.insert(t.historyCategory);
    EXPECT_FALSE(busyLocked(s));
    slots.insert(&(s.*t.cancel));
    slots.insert(&(s.*t.done));
    bool& running = runningFlag(s, t.id);
    running = true;
    EXPECT_TRUE(t.running(s));
    EXPECT_TRUE(busyLocked(s));
    EXPECT_EQ(busyLocked(s, /*managedStart=*/true), t.id != TaskId::kWorkflow);
    EXPECT_EQ(t.browsing, t.id != TaskId::kWorkflow);
    running = false;
  }
  EXPECT_EQ(names, (std::set<std::string_view>{"workflow", "collection", "branch", "recheck", "source"}));
  EXPECT_EQ(categories.size(), 5u);
  EXPECT_EQ(slots.size(), 10u) << "a cancel function and a done signal of its own per task";
  s.closing = true;
  EXPECT_TRUE(busyLocked(s));
  EXPECT_TRUE(busyLocked(s, /*managedStart=*/true));
  s.closing = false;
}

}  // namespace
}  // namespace tov
