#include "app/startup.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "app/console_log.h"
#include "app/flags.h"
#include "app/open_ui.h"
#include "app/routes.h"
#include "app/server.h"
#include "app/settle.h"
#include "browser/browser_exit.h"
#include "browser/visual_browser.h"
#include "core/files.h"
#include "core/json_read.h"
#include "core/regular_file.h"
#include "update/state_files.h"

namespace tov {
namespace {

// The file in the data folder that the running studio keeps locked.
constexpr std::string_view kStudioLockFile = "studio.lock";

// Printed and flushed at once: whoever started the studio reads the address
// from this output.
void printLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The UI opener: gives the server a moment to be serving, then shows the UI.
void startUIOpener(std::shared_ptr<Server> server, bool browserUI) {
  std::thread([server = std::move(server), browserUI] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string url = "http://" + server->address + "/";
    if (browserUI) return openUI(url);
    auto pid = openAppUI(server->browser, server->folder, url, [url](const std::string& detail) {
      logLine("アプリウィンドウのブラウザーが起動直後に終了しました" + detail +
              "。次のアドレスをブラウザーで開いてください: " + url);
    });
    if (!pid.ok()) {
      logLine(format("独立ウィンドウを開けなかったため従来のブラウザーで表示: %v", {pid.error()}));
      return openUI(url);
    }
    std::unique_lock lock(server->mu);
    server->operatorUIProcessPID = *pid;
  }).detach();
}

}  // namespace

int runStudio(const std::vector<std::string>& args) {
  FlagParse parsed = parseFlags(args);
  if (parsed.outcome != FlagParse::kRun) {
    std::fputs(parsed.message.c_str(), stderr);
    return parsed.outcome == FlagParse::kHelp ? 0 : 2;
  }
  const Flags& flags = parsed.flags;

  // The JSON reader's kernel for this CPU, before anything is read. Tests
  // force the portable one through their own setting to prove it reads the
  // same.
  const std::string forcedKernel = platform::getEnv("TOLVANE_TEST_JSON_KERNEL");
  auto kernel = json::chooseKernel(forcedKernel);
  if (!kernel.ok()) {
    logLine(kernel.error().message());
    return 1;
  }
  if (!forcedKernel.empty()) logLine("JSONの解析カーネルを固定しました: " + *kernel);

  auto folder = chooseDataFolder(flags.data, platform::getEnv);
  if (!folder.ok()) {
    logLine(folder.error().message());
    return 1;
  }
  if (Error e = makeDirs(*folder)) {
    logLine(format("保存先フォルダーを作成できません: %v", {e}));
    return 1;
  }
  // One studio per data folder: a second one would append to the same logs
  // and replace the same files. The lock lasts as long as the process.
  auto folderLock = LifetimeLock::take(joinPath(*folder, kStudioLockFile));
  if (!folderLock.ok()) {
    if (is(folderLock.error(), kLockHeld)) {
      auto note = readSmallRegularFile(joinPath(*folder, kStudioLockFile), 256);
      std::string running = note.ok() && !note->empty() ? *note : "起動中";
      logLine(format("このデータフォルダーは別のスタジオが使用中です（%s）：%s", {running, *folder}));
    } else {
      logLine(format("データフォルダーを確保できません: %v", {folderLock.error()}));
    }
    return 1;
  }
  // Temporary files of an import or a whole-file write that the end of an
  // earlier run cut short; nothing ever reads them back.
  removeTempFiles(*folder);
  auto token = randToken();
  if (!token.ok()) {
    logLine(token.error().message());
    return 1;
  }
  // Throw-away profiles of visible browsers that an earlier run left behind
  // when it ended abruptly; a folder that a running browser uses is kept.
  if (auto removed = removeStaleVisualProfiles(); !removed.ok()) {
    logLine(format("前回の専用ブラウザー用一時プロファイルを整理できません: %v", {removed.error()}));
  } else if (*removed > 0) {
    logLine(format("前回の専用ブラウザー用一時プロファイルを%d件削除しました", {*removed}));
  }
  // A task's browser that ends at once is named in the task's status and here.
  setEarlyExitReporter([](const std::string& message) { logLine(message); });
  auto server = std::make_shared<Server>(*folder, *token, findBrowser());
  server->lastRequest = readLastVisit(server->folder);

  // Loading happens before the listener exists, so no lock is needed yet.
  if (Error e = server->loadActive()) {
    logLine(format("保存データを読み込めません（元ファイルは保全）：%v", {e}));
    server->run.LastError = e.message();
  }
  server->loadWorkflowCheckpoint();

  if (Error e = server->listen(flags.port, buildRoutes(*server))) {
    logLine(e.message());
    return 1;
  }
  update::afterStudioStarted(server->folder);
  // A second start on this folder names the running studio by its address.
  if (Error e = folderLock->note("http://" + server->address + "/")) {
    logLine(format("使用中の記録を書けません: %v", {e}));
  }
  printLine(std::string(kBannerProduct) + "http://" + server->address + "/");
  printLine("Data: " + server->folder);
  if (server->browser.empty()) {
    printLine("Chrome/Edgeが見つからないため収集は使用できません（閲覧・バックアップは利用可能）");
  }
  const std::string address = "http://" + server->address + "/";
  if (platform::browserRefusesThisUser() && platform::getEnv("TOLVANE_BROWSER").empty()) {
    logLine("管理者（root）としては Chromium が起動しません（収集用ブラウザーも同じです）。通常のユーザーで起動するか、"
            "--no-sandbox を付けるラッパーを TOLVANE_BROWSER に指定してください（README）");
  }
  if (!flags.noOpen && !platform::hasDisplay()) {
    logLine("画面（DISPLAY）がないためウィンドウを開けません。次のアドレスをブラウザーで開いてください: " + address);
  } else if (!flags.noOpen) {
    startUIOpener(server, flags.browserUI);
  }

  if (Error e = server->serve()) {
    logLine(e.message());
    return 1;
  }
  bool closing;
  {
    std::shared_lock lock(server->mu);
    closing = server->closing;
  }
  if (closing) server->shutdownDone.wait();
  return 0;
}

}  // namespace tov
