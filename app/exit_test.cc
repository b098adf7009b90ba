// The exit route through the real server: tasks cancelled with their history
// lines, waiting for each done signal, the app window, the shutdown.
#include "core/files.h"
#include "app/exit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "app/routes.h"
#include "app/server.h"
#include "core/text.h"

namespace tov {
namespace {

namespace fs = std::filesystem;

const std::string kToken = "00112233445566778899aabbccddeeff0011223344556677";
const std::string kFirstAnswer = "{\"message\":\"作業停止と保存完了を待って終了します\",\"stopping\":true}\n";
const std::string kLaterAnswer = "{\"stopping\":true}\n";

// The last history line without its time.
std::string lastLine(const List<std::string>& history) {
  if (history.items().empty()) return "";
  const std::string& line = history.items().back();
  return line.substr(line.find(' ') + 1);
}

// A studio with the real route table plus a route that holds its request
// until released; started on a free port.
class ExitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = makeUniqueFolder(systemTempDir(), "tov-exit-").value();
    server_ = std::make_unique<Server>(folder_, kToken, "");
  }
  void start(ExitOptions options = {}) {
    Router r;
    registerUIRoutes(*server_, r);
    registerArchiveRoutes(*server_, r);
    registerExitRoutes(*server_, r, std::move(options));
    r.get("/api/hold", [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
      holding_.notify();
      release_.wait();
      res.set_content("{}", "application/json");
    });
    ASSERT_TRUE(server_->listen(0, std::move(r)).ok());
    port_ = std::stoi(server_->address.substr(server_->address.find(':') + 1));
    serving_ = std::thread([this] { EXPECT_TRUE(server_->serve().ok()); });
  }
  void TearDown() override {
    endAllTasks();
    release_.notify();
    server_->stopListening();
    if (serving_.joinable()) serving_.join();
    // An exit sequence ends with shutdownDone; the server must outlive it.
    if (server_->closing) server_->shutdownDone.wait();
    server_.reset();
    fs::remove_all(folder_);
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_default_headers({{"X-Tov-Token", kToken}});
    return c;
  }
  std::string postExit() {
    auto res = client().Post("/api/exit");
    if (!res) return "no answer";
    EXPECT_EQ(res->status, 200);
    return res->body;
  }
  // Waits for the end of the exit sequence and for serving to stop.
  void waitShutdown() {
    server_->shutdownDone.wait();
    serving_.join();
  }

  // One fake task of each kind: running, with a cancel function that
  // records its name and a done signal the test gives.
  struct FakeTasks {
    std::vector<std::string> cancelled;
    DoneSignal workflow, collection, source, branch, recheck;
  };
  void runAllTasks() {
    FakeTasks& t = tasks_;
    std::unique_lock<std::shared_mutex> lock(server_->mu);
    auto canceller = [&t](const char* name) { return [&t, name] { t.cancelled.push_back(name); }; };
    server_->workflowCancel = canceller("workflow");
    server_->workflowDone = t.workflow;
    server_->cancel = canceller("collection");
    server_->runDone = t.collection;
    server_->sourceCancel = canceller("source");
    server_->sourceDone = t.source;
    server_->branchCancel = canceller("branch");
    server_->branchDone = t.branch;
    server_->recheckCancel = canceller("recheck");
    server_->recheckDone = t.recheck;
  }
  // Ends the fake tasks the way real ones end: cancel function cleared, then
  // the done signal.
  void endAllTasks() {
    {
      std::unique_lock<std::shared_mutex> lock(server_->mu);
      for (CancelFunc* c : {&server_->workflowCancel, &server_->cancel, &server_->sourceCancel,
                            &server_->branchCancel, &server_->recheckCancel}) {
        *c = nullptr;
      }
    }
    for (DoneSignal* d : {&tasks_.workflow, &tasks_.collection, &tasks_.source, &tasks_.branch, &tasks_.recheck}) {
      d->notify();
    }
  }

  std::string folder_;
  FakeTasks tasks_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  int port_ = 0;
  DoneSignal holding_, release_;
};

TEST_F(ExitTest, CancelsEveryTaskWithItsHistoryLineAndWaitsForEachDoneSignal) {
  start();
  std::atomic<int> windowCloses{0};
  server_->operatorUIProcessPID = 4321;
  server_->closeUIForTest = [&](int pid) {
    EXPECT_EQ(pid, 4321);
    return ++windowCloses;
  };
  FakeTasks& tasks = tasks_;
  runAllTasks();

  EXPECT_EQ(postExit(), kFirstAnswer);
  EXPECT_EQ(tasks.cancelled, (std::vector<std::string>{"workflow", "collection", "branch", "recheck", "source"}));
  {
    std::shared_lock<std::shared_mutex> lock(server_->mu);
    EXPECT_TRUE(server_->closing);
    EXPECT_EQ(lastLine(server_->run.History), "安全終了：収集停止を要求");
    EXPECT_EQ(lastLine(server_->branchRun.History), "安全終了：分岐監査停止を要求");
    EXPECT_EQ(lastLine(server_->recheckRun.History), "安全終了：既存本文再確認停止を要求");
    EXPECT_EQ(lastLine(server_->sourceRun.History), "安全終了：資料走査停止を要求");
    EXPECT_TRUE(server_->workflow.History.items().empty());
  }
  // The history lines reach the diagnostic log under each task's category.
  std::vector<std::string> logged;
  for (const auto& e : server_->diag.readAll()) logged.push_back(e.category + " " + e.message);
  EXPECT_EQ(logged, (std::vector<std::string>{"collection 安全終了：収集停止を要求",
                                              "branch-audit 安全終了：分岐監査停止を要求",
                                              "recheck 安全終了：既存本文再確認停止を要求",
                                              "source-scan 安全終了：資料走査停止を要求"}));

  // Until the last task has ended the server keeps answering and reports closing.
  for (DoneSignal* done : {&tasks.workflow, &tasks.source, &tasks.branch, &tasks.recheck}) {
    done->notify();
    auto stats = client().Get("/api/stats");
    ASSERT_TRUE(stats);
    EXPECT_TRUE(contains(stats->body, "\"closing\":true"));
    EXPECT_EQ(windowCloses, 0);
    EXPECT_FALSE(server_->shutdownDone.notified());
  }
  // A second exit while winding down starts nothing new.
  EXPECT_EQ(postExit(), kLaterAnswer);
  EXPECT_EQ(tasks.cancelled.size(), 5u);

  tasks.collection.notify();
  waitShutdown();
  EXPECT_EQ(windowCloses, 1);
}

TEST_F(ExitTest, WithoutTasksShutsDownAndSecondCallOnlyAnswersStopping) {
  start();
  testing::internal::CaptureStderr();
  EXPECT_EQ(postExit(), kFirstAnswer);
  waitShutdown();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  std::shared_lock<std::shared_mutex> lock(server_->mu);
  EXPECT_TRUE(server_->run.History.items().empty());
}

TEST_F(ExitTest, ClosingHeldByAnUpdateHandOverAnswersOnlyStopping) {
  start();
  FakeTasks& tasks = tasks_;
  runAllTasks();
  server_->closing = true;
  EXPECT_EQ(postExit(), kLaterAnswer);
  EXPECT_TRUE(tasks.cancelled.empty());
  EXPECT_FALSE(server_->shutdownDone.notified());
  server_->shutdownDone.notify();  // what the hand-over would do
}

TEST_F(ExitTest, AppWindowIsClosedOnlyWhenStartUpOpenedOne) {
  struct Case {
    std::string name;
    int pid;
    int asked;
    std::string log;
  } cases[] = {
      {"no app window (-no-open or -browser-ui)", 0, 0, ""},
      {"window asked to close", 777, 1, ""},
      {"window not found", 777, 0, "専用操作ウィンドウを特定できません（他のブラウザーは閉じません）: PID 777\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s(folder_, kToken, "");
    std::vector<int> calls;
    s.operatorUIProcessPID = c.pid;
    s.closeUIForTest = [&](int pid) {
      calls.push_back(pid);
      return c.asked;
    };
    testing::internal::CaptureStderr();
    closeAppWindow(s);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls, c.pid > 0 ? std::vector<int>{c.pid} : std::vector<int>{});
    // Each line carries the "YYYY/MM/DD HH:MM:SS " prefix.
    EXPECT_EQ(log.empty() ? "" : log.substr(20), c.log);
  }
}

// The X11 window search fails without a display; Windows' window list
// cannot be made to fail this way.
#ifndef _WIN32
TEST_F(ExitTest, WindowSearchFailureIsLoggedAndShutdownContinues) {
  start();
  server_->operatorUIProcessPID = 999999;  // no such browser; the real window search runs
  std::string display = getenv("DISPLAY") ? getenv("DISPLAY") : "";
  ::unsetenv("DISPLAY");
  testing::internal::CaptureStderr();
  EXPECT_EQ(postExit(), kFirstAnswer);
  waitShutdown();
  std::string log = testing::internal::GetCapturedStderr();
  if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
  EXPECT_EQ(log.substr(20),
            "専用操作ウィンドウの終了要求に失敗（サーバーは安全終了を続行）: XOpenDisplay: DISPLAYが設定されていません\n");
}
#endif

TEST_F(ExitTest, OpenRequestFinishesWithinTheGracePeriod) {
  bool endedAtOnce = false;
  start({.shutdownGrace = std::chrono::seconds(30), .endAtOnce = [&] { endedAtOnce = true; }});
  std::thread held([this] {
    auto res = client().Get("/api/hold");
    EXPECT_TRUE(res && res->status == 200);
  });
  holding_.wait();
  EXPECT_EQ(postExit(), kFirstAnswer);
  release_.notify();
  held.join();
  waitShutdown();
  EXPECT_FALSE(endedAtOnce);
}

TEST_F(ExitTest, RequestOutlastingTheGracePeriodClosesAtOnce) {
  DoneSignal ended;
  start({.shutdownGrace = std::chrono::milliseconds(1), .endAtOnce = [&] { ended.notify(); }});
  std::thread held([this] { (void)client().Get("/api/hold"); });
  holding_.wait();
  testing::internal::CaptureStderr();
  EXPECT_EQ(postExit(), kFirstAnswer);
  server_->shutdownDone.wait();
  EXPECT_TRUE(ended.notified());
  EXPECT_EQ(testing::internal::GetCapturedStderr().substr(20),
            "処理中の通信が時間内に終わらないため、サーバーを直ちに閉じます\n");
  release_.notify();
  held.join();
  serving_.join();
}

}  // namespace
}  // namespace tov
