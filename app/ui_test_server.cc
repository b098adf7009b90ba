// The studio for the UI tests: the real server and route table in-process,
// plus commands on standard input that play the part of the background tasks,
// so the page can be tested against task states without a browser-driven run.
//
//   tov_ui_test_server <data folder> [<browser path shown as the engine>]
//
// Prints the banner line with the address like the program, then reads one
// command per line, fields separated by tabs, and answers each with "ok" or
// "error <text>" on standard output:
//
//   start <task> [key=value…]    the task runs: running true, a start time,
//                                a cancel function and a fresh done signal.
//                                On cancel it ends by itself with "停止しました"
//                                unless hold=1 was given; then it waits for
//                                "finish".
//   set <task> key=value…        changes fields of the task's state record.
//   finish <task> key=value…     sets the fields, ends the task (running
//                                false, history line, done signal).
//   browser scripted pages=<n>   the real tasks get a scripted browser instead
//                                of Chromium: transcript pages 1…n of the
//                                source host, each with two JP lines and no
//                                outcomes. For a real collection run (POST
//                                /api/start). Each pacing wait holds until
//   browser release              is given (or the task is stopped); from then
//                                on pacing does not wait.
//
// <task> is workflow, collection, recheck, source or branch. Keys are the JSON
// names of the state record (status, done, goal, branchReview, …;
// startedAgo=<seconds> sets startedAt that far in the past; captured and
// expected take comma-separated numbers). Ends with status 0 after the exit
// route has shut the server down.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "app/routes.h"
#include "app/server.h"
#include "app/settle.h"
#include "app/startup.h"
#include "core/clock.h"
#include "core/text.h"
#include "core/urls.h"
#include "archive/status_texts.h"
#include "runs/testing/fake_page.h"

namespace tov {
namespace {

std::mutex outMu;

void reply(const std::string& line) {
  std::lock_guard<std::mutex> lock(outMu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

struct Fields {
  std::map<std::string, std::string> values;
  bool has(const std::string& k) const { return values.count(k) > 0; }
  std::string text(const std::string& k) const { return has(k) ? values.at(k) : ""; }
  int number(const std::string& k) const {
    int v = 0;
    std::string s = text(k);
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
  }
  bool flag(const std::string& k) const { return text(k) == "1" || text(k) == "true"; }
  List<int> numbers(const std::string& k) const {
    List<int> out;
    for (std::string_view part : splitString(text(k), ",")) {
      if (part.empty()) continue;
      int v = 0;
      std::from_chars(part.data(), part.data() + part.size(), v);
      out.push_back(v);
    }
    return out;
  }
};

// The pieces of one task kind inside the server.
struct TaskSlot {
  bool* running = nullptr;
  std::string* status = nullptr;
  std::string* startedAt = nullptr;
  CancelFunc* cancel = nullptr;
  std::optional<DoneSignal>* done = nullptr;
  std::function<void(const std::string&)> log{};  // history line; none for the workflow
  std::string runningStatus{};
  std::string endLine{};  // history line prefix at the end

  template <typename State>
  void bind(State& state, std::string_view whileRunning, std::string_view end) {
    running = &state.Running, status = &state.Status, startedAt = &state.StartedAt;
    runningStatus = whileRunning, endLine = end;
  }
};

class Driver {
 public:
  explicit Driver(Server& s) : s_(s) {}

  std::string handle(const std::vector<std::string>& words) {
    if (words.size() < 2) return "error usage: <command> <task> [key=value…]";
    const std::string& command = words[0];
    if (command == "browser") return scriptBrowser(words);
    auto slot = slotFor(words[1]);
    if (!slot) return "error unknown task " + words[1];
    Fields f;
    for (size_t i = 2; i < words.size(); ++i) {
      size_t eq = words[i].find('=');
      if (eq == std::string::npos) return "error not key=value: " + words[i];
      f.values[words[i].substr(0, eq)] = words[i].substr(eq + 1);
    }
    if (command == "start") return start(words[1], *slot, f);
    if (command == "set") {
      std::unique_lock<std::shared_mutex> lock(s_.mu);
      apply(words[1], f);
      return "ok";
    }
    if (command == "finish") {
      finish(words[1], *slot, f);
      return "ok";
    }
    return "error unknown command " + command;
  }

 private:
  DoneSignal release_;

  std::string scriptBrowser(const std::vector<std::string>& words) {
    if (words.size() == 2 && words[1] == "release") {
      release_.notify();
      return "ok";
    }
    if (words.size() != 3 || words[1] != "scripted" || words[2].rfind("pages=", 0) != 0) {
      return "error usage: browser scripted pages=<n> | browser release";
    }
    auto browser = std::make_shared<testing::FakeBrowser>();
    const int pages = std::atoi(words[2].c_str() + 6);
    for (int i = 1; i <= pages; ++i) {
      browser->pages[testing::transcriptURL(i)].text =
          testing::transcriptText({"今日はいい天気ですね。", "散歩に行きましょうか。"});
    }
    std::unique_lock lock(s_.mu);
    s_.browserForTest = testing::FakePage::launcher(browser);
    s_.paceWaitForTest = [release = release_](const Context& ctx, auto) {
      while (!release.notified() && !ctx.done()) (void)release.waitFor(std::chrono::milliseconds(50));
      return ctx.err();
    };
    return "ok";
  }

  // The slots of `task` (a name of the task table), with the running status
  // and closing history line the real task writes.
  std::optional<TaskSlot> slotFor(const std::string& task) {
    const TaskInfo* info = nullptr;
    for (const TaskInfo& t : taskTable()) {
      if (t.name == task) info = &t;
    }
    if (!info) return std::nullopt;
    TaskSlot slot{.cancel = &(s_.*info->cancel), .done = &(s_.*info->done)};
    if (info->id != TaskId::kWorkflow) {
      slot.log = [this, id = info->id](const std::string& m) { s_.taskLog(id, m); };
    }
    switch (info->id) {
      case TaskId::kCollection:
        slot.bind(s_.run, kCollectionRunning, "収集終了：");
        break;
      case TaskId::kRecheck:
        slot.bind(s_.recheckRun, kRecheckRunning, "再確認終了：");
        break;
      case TaskId::kSourceScan:
        slot.bind(s_.sourceRun, kSourceScanRunning, "走査終了：");
        break;
      case TaskId::kBranchAudit:
        slot.bind(s_.branchRun, kBranchAuditRunning, "分岐監査終了：");
        break;
      case TaskId::kWorkflow:
        slot.bind(s_.workflow, "実行中", "");
        break;
    }
    return slot;
  }

  // REQUIRES: mu held for writing.
  void apply(const std::string& task, const Fields& f) {
    auto setInt = [&f](const char* key, int& field) {
      if (f.has(key)) field = f.number(key);
    };
    auto setText = [&f](const char* key, std::string& field) {
      if (f.has(key)) field = f.text(key);
    };
    auto setFlag = [&f](const char* key, bool& field) {
      if (f.has(key)) field = f.flag(key);
    };
    std::string* startedAt = nullptr;
    if (task == "collection") {
      Run& r = s_.run;
      setInt("done", r.Done), setInt("goal", r.Goal), setInt("requested", r.Requested);
      setText("status", r.Status), setText("lastUrl", r.LastURL), setText("lastError", r.LastError);
      setInt("minSeconds", r.MinSeconds), setText("kind", r.Kind), setFlag("autoBranches", r.AutoBranches);
      setInt("branchAudited", r.BranchAudited), setInt("branchOutcomes", r.BranchOutcomes);
      setInt("branchReview", r.BranchReview), setInt("branchNoControls", r.BranchNoControls);
      startedAt = &r.StartedAt;
    } else if (task == "recheck") {
      RecheckState& r = s_.recheckRun;
      setText("mode", r.Mode), setInt("done", r.Done), setInt("goal", r.Goal), setText("status", r.Status);
      setInt("errors", r.Errors), setInt("differences", r.Differences), setInt("noControls", r.NoControls);
      startedAt = &r.StartedAt;
    } else if (task == "source") {
      SourceState& r = s_.sourceRun;
      setInt("done", r.Done), setInt("goal", r.Goal), setText("status", r.Status);
      setInt("minSeconds", r.MinSeconds), setText("kind", r.Kind), setText("lastError", r.LastError);
      startedAt = &r.StartedAt;
    } else if (task == "branch") {
      BranchState& r = s_.branchRun;
      setText("url", r.URL), setText("status", r.Status), setText("lastError", r.LastError);
      if (f.has("expected")) r.Expected = f.numbers("expected");
      if (f.has("captured")) r.Captured = f.numbers("captured");
      startedAt = &r.StartedAt;
    } else if (task == "workflow") {
      WorkflowState& w = s_.workflow;
      setText("stage", w.Stage), setText("status", w.Status), setInt("collected", w.Collected);
      setInt("collectGoal", w.CollectGoal), setInt("reviewed", w.Reviewed), setInt("reviewGoal", w.ReviewGoal);
      setInt("differences", w.Differences), setFlag("backupVerified", w.BackupVerified);
      setFlag("finalBackupVerified", w.FinalBackupVerified), setText("finishedAt", w.FinishedAt);
      startedAt = &w.StartedAt;
    }
    if (startedAt && f.has("startedAgo")) {
      *startedAt = formatTime(currentTime() - std::chrono::seconds(f.number("startedAgo")));
    }
  }

  std::string start(const std::string& task, const TaskSlot& slot, const Fields& f) {
    auto ctx = Context::withCancel(Context::background());
    DoneSignal done;
    {
      std::unique_lock<std::shared_mutex> lock(s_.mu);
      if (*slot.running) return "error " + task + " already runs";
      *slot.running = true;
      *slot.status = slot.runningStatus;
      *slot.startedAt = now();
      if (task == "workflow") {
        s_.workflow.FinishedAt.clear();
        s_.workflow.Stage = "新規収集";
      }
      apply(task, f);
      *slot.cancel = [ctx] { ctx.cancel(); };
      *slot.done = done;
    }
    if (!f.flag("hold")) {
      // Ends by itself once cancelled, as a real task would after saving.
      std::thread([this, task, ctx] {
        while (!ctx.done()) (void)ctx.sleepFor(std::chrono::hours(1));
        Fields stopped;
        stopped.values["status"] = "停止しました";
        finish(task, *slotFor(task), stopped);
      }).detach();
    }
    return "ok";
  }

  void finish(const std::string& task, const TaskSlot& slot, const Fields& f) {
    std::optional<DoneSignal> done;
    {
      std::unique_lock<std::shared_mutex> lock(s_.mu);
      if (!*slot.running && !slot.done->has_value()) *slot.startedAt = now();
      *slot.running = false;
      if (task == "workflow" && !f.has("finishedAt")) s_.workflow.FinishedAt = now();
      apply(task, f);
      if (slot.log) slot.log(slot.endLine + *slot.status);
      *slot.cancel = nullptr;
      done = *slot.done;
    }
    if (done) done->notify();
  }

  Server& s_;
};

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> out;
  for (std::string_view part : splitString(line, "\t")) out.emplace_back(part);
  return out;
}

int runUITestServer(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: tov_ui_test_server <data folder> [<browser path>]\n", stderr);
    return 2;
  }
  auto server = std::make_shared<Server>(argv[1], randToken().value(), argc > 2 ? argv[2] : "");
  if (Error e = server->loadActive()) server->run.LastError = e.message();
  if (Error e = server->listen(0, buildRoutes(*server))) {
    std::fputs((e.message() + "\n").c_str(), stderr);
    return 1;
  }
  reply(std::string(kBannerProduct) + "http://" + server->address + "/");

  std::thread([server] {
    // Lives as long as the process: ended tasks' threads still use it.
    auto* driver = new Driver(*server);
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      reply(driver->handle(splitTabs(line)));
    }
  }).detach();

  if (Error e = server->serve()) {
    std::fputs((e.message() + "\n").c_str(), stderr);
    return 1;
  }
  bool closing;
  {
    std::shared_lock<std::shared_mutex> lock(server->mu);
    closing = server->closing;
  }
  if (closing) server->shutdownDone.wait();
  std::fflush(stdout);
  // The stdin reader may still be blocked; end without joining it.
  std::_Exit(0);
}

}  // namespace
}  // namespace tov

int main(int argc, char** argv) { return tov::runUITestServer(argc, argv); }
