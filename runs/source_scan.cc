#include "runs/source_scan.h"

#include <algorithm>
#include <cstdint>
#include <future>
#include <mutex>
#include <shared_mutex>

#include "core/clock.h"
#include "core/url_classes.h"
#include "runs/source_registry.h"
#include "runs/source_scan_edit.h"
#include "archive/status_texts.h"
#include "runs/task_runner.h"

namespace tov {
namespace {

// A capture of one page is bounded by this, launching the browser included.
constexpr std::chrono::seconds kPageLimit{55};

struct ScanPlan {
  int limit;
  std::chrono::seconds interval;
  std::string target;
  std::string kind;
};

// Ends the run with `status`, keeping `error` as the last error and logging
// the status.
void safeStopLocked(ServerState& s, const std::string& error, const std::string& status) {
  s.sourceRun.LastError = error;
  s.sourceRun.Status = status;
  s.sourceLog(status);
}

// The scan's texts for the steps of a visit of `url`.
VisitSteps visitSteps(ServerState& s, const ScanPlan& plan, const std::string& url) {
  return VisitSteps{
      .interval = plan.interval,
      .pageLimit = kPageLimit,
      .stoppedLocked = [&s] { s.sourceRun.Status = std::string(kStatusStopped); },
      .recordFailedLocked =
          [&s](const Error& e) { safeStopLocked(s, e.message(), "安全停止：アクセス時刻の保存失敗"); },
      .visitingLocked =
          [&s, url](const std::string&) {
            s.sourceRun.LastURL = url;
            s.sourceLog("確認開始：" + url);
          },
      .pageFailedLocked =
          [&s](const Error& e) { safeStopLocked(s, e.message(), std::string(kStatusSafeStop) + "：" + e.message()); },
  };
}

// One page: choose, visit, save. Returns false when the run is to end.
bool scanOnePage(ServerState& s, const Context& ctx, BrowsingSession& session, const ScanPlan& plan) {
  if (ctx.done()) {
    std::unique_lock lock(s.mu);
    s.sourceRun.Status = std::string(kStatusStopped);
    return false;
  }
  SourcePage page;
  std::shared_ptr<const Archive> arc;
  {
    std::shared_lock lock(s.mu);
    if (!s.arc) return false;
    auto next = nextScanPage(*s.arc, plan.target, plan.kind, /*sourceURLOnly=*/true);
    if (!next) return false;
    page = *next;
    arc = s.arc;
  }
  // The page edit reads the owners and sources in the form it writes them;
  // the first edit after a load would build that form itself, so it is
  // built while the page is visited (which takes longer). Already built,
  // this costs nothing.
  auto warm = std::async(std::launch::async, [arc = std::move(arc)]() mutable {
    (void)arc->listMember("eventOwners");
    (void)arc->listMember("sourceEvents");
    arc.reset();  // the edit moves what it takes over from an archive nobody else holds
  });
  auto visit = session.visitSource(ctx, page.url, visitSteps(s, plan, page.url));
  if (!visit) return false;
  visit->ctx.cancel();  // the page's time limit ends with the capture
  const sourceObservation& seen = visit->shown;
  s.diagDetail("source-page-observation", "info", pageObservationDetails(page, seen));

  // Status polls and page lists go on while the edit is worked out.
  warm.wait();
  ScanEntry entry;
  Error saved =
      metadataEditBesideReaders(s, [&](EditableRoot& root) { return scanPageEdit(root, page, seen, &entry); });
  std::unique_lock lock(s.mu);
  if (saved) {
    safeStopLocked(s, saved.message(), "安全停止：" + saved.message());
    return false;
  }
  s.sourceRun.Done += 1;
  s.sourceLog(scanSavedLine(s.sourceRun.Done, plan.limit, entry));
  s.diagDetail("source-scan-summary", "info", scanSummaryDetails(page, entry));
  return true;
}

// The end of every run, under the write lock: the final status, the closing
// history line and the run's entry in `sourceRunHistory`.
void finishLocked(ServerState& s) {
  SourceState& r = s.sourceRun;
  r.Running = false;
  if (r.Status == kSourceScanRunning) r.Status = std::string(kStatusFinished);
  s.sourceLog("資料走査終了：" + r.Status);
  Error e = metadataEdit(s, [&](EditableRoot& root) -> Error {
    RawObjectList history;
    TOV_RETURN_IF_ERROR(root.read("sourceRunHistory", &history));
    JsonWriter w;
    w.beginObject()
        .field("at", now())
        .field("mode", "Windows-visible-DOM")
        .field("reason", r.Status)
        .field("requested", r.Goal)
        .field("saved", r.Done)
        .endObject();
    history.items.push_back(w.take());
    root.write("sourceRunHistory", history);
    return Error();
  });
  if (e) s.sourceLog("走査履歴の保存に失敗: " + e.message());
}

}  // namespace

Error startSourceScan(ServerState& s, int limit, std::chrono::seconds interval, const std::string& target,
                      const std::vector<std::string>& kinds) {
  std::unique_lock lock(s.mu);
  if (busyLocked(s)) return Error::msg("ほかの処理が実行中、またはアプリ終了中です");
  if (!s.arc) return Error::msg("先に原典JSONを取り込んでください");
  if (s.browser.empty()) return Error::msg("Chrome/Edgeがありません");
  if (limit < 1 || limit > 20) return Error::msg("資料走査は1～20件です");
  if (!target.empty() && !validSourceURL(target)) return Error::msg("資料URLが不正です");
  std::string kind = kinds.empty() || kinds[0].empty() ? "all" : kinds[0];
  const int minimum = scanKindMinSeconds(kind);
  if (minimum == 0) return Error::msg("資料種別が不正です");
  if (interval < std::chrono::seconds(minimum)) {
    return errorf("%s分類の資料走査は%d秒以上間隔です", {kind, minimum});
  }
  if (!nextScanPage(*s.arc, target, kind, /*sourceURLOnly=*/false)) {
    return Error::msg(
        "選択した分類に未走査の資料ページがありません。一覧入口URLを先に登録するか、別の分類を選んでください");
  }
  SourceState& r = s.sourceRun;
  r = SourceState{};
  r.StartedAt = now();
  r.Running = true;
  r.Goal = limit;
  r.Status = std::string(kSourceScanRunning);
  r.History = List<std::string>::emptyList();
  r.MinSeconds = static_cast<int>(std::min<std::chrono::seconds::rep>(interval.count(), INT32_MAX));
  r.Kind = kind;
  s.sourceLog(format("資料走査開始：%s / 最大%dページ / 最低%d秒間隔", {kind, limit, r.MinSeconds}));
  ScanPlan plan{limit, interval, target, kind};
  startTaskLocked(s, TaskSpec{.task = TaskId::kSourceScan,
                              .closeBrowserFirst = true,
                              .body =
                                  [&s, plan](const Context& ctx, BrowsingSession& session) {
                                    for (int i = 0; i < plan.limit; ++i) {
                                      if (!scanOnePage(s, ctx, session, plan)) break;
                                    }
                                  },
                              .finishLocked = [&s] { finishLocked(s); }});
  return Error();
}

SourceState sourceStatus(ServerState& s) {
  std::shared_lock lock(s.mu);
  return s.sourceRun;
}

void stopSourceScan(ServerState& s) {
  std::unique_lock lock(s.mu);
  if (s.sourceRun.Running && s.sourceCancel) {
    s.sourceCancel();
    s.sourceLog("資料走査の停止要求");
  }
}

}  // namespace tov
