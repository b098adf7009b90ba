/*
 * Runs the paced collection from start check to final status. The start holds the write lock while
 * it checks the request, resets `run` and hands a body to the task runner; that body calls the
 * one-page step up to `goal` times. Each step picks the next item from the live archive, visits it
 * without the lock, then stores the record and, if asked, its branch audit. The steps talk through
 * `s.run`: a failure or stop replaces the running status, and the finish step turns only an
 * untouched running status into success.
 */
#include "runs/collection_run.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "archive/audit_log.h"
#include "archive/page_context.h"
#include "core/clock.h"
#include "core/text.h"
#include "core/url_classes.h"
#include "core/urls.h"
#include "extract/record_capture.h"
#include "runs/auto_branches.h"
#include "archive/status_texts.h"
#include "runs/task_runner.h"

namespace tov {
namespace {

// Seeds the category counts, so a kind without pages still appears in the answer with zeros. The
// output order comes from the sorted map, not from this array.
constexpr const char* kKinds[] = {"all", "character", "support", "scenario", "unclassified"};

// `canonical` must already be the result of canonicalURL, since the source events are keyed by it.
// A URL without source events is classified from an empty list, which is how a page ends up as
// "unclassified".
bool matchesKind(const Archive& arc, const std::string& canonical, const std::string& kind) {
  if (kind == "all") return true;
  auto it = arc.SourceEvents().find(canonical);
  static const std::vector<std::string> none;
  return collectionSourceKinds(it == arc.SourceEvents().end() ? none : it->second.items()).count(kind) > 0;
}

// The first eligible queue item (uncollected, of `kind`) and the number of
// eligible queue entries, counting every entry even when two share a URL.
struct Eligible {
  // Points into the archive's queue, so it is good only while the caller holds the lock; copy the
  // item before releasing it.
  const Item* first = nullptr;
  int count = 0;
};
// With `countAll` false the scan stops at the first match and `count` is 0 or 1, which is enough
// for picking a page. A true count needs `countAll`.
Eligible eligibleItems(const Archive& arc, const std::string& kind, bool countAll) {
  Eligible out;
  for (const Item& item : arc.Queue) {
    std::string canonical = canonicalURL(item.url);
    if (arc.Completed.count(canonical) || !matchesKind(arc, canonical, kind)) continue;
    if (!out.first) out.first = &item;
    ++out.count;
    if (!countAll) break;
  }
  return out;
}

// Ends the run with a safe stop: `lastError` = `error`, `status` = `status`,
// and `logLine` in the history.
void safeStop(ServerState& s, const std::string& error, const std::string& status, const std::string& logLine) {
  // Takes the write lock itself, so callers must not hold it.
  std::unique_lock lock(s.mu);
  s.run.LastError = error;
  s.run.Status = status;
  s.logRun(logLine);
}

// REQUIRES: the write lock held. The status set here differs from the running one, so the finish
// step keeps it.
void failVisitLocked(ServerState& s, const Error& e) {
  s.run.LastError = e.message();
  s.run.Status = std::string(kStatusSafeStop) + "：" + e.message();
  s.logRun(s.run.Status);
}

// Copied into the task body, so it outlives the start call. `goal` is already capped: limit 10
// with 3 eligible entries gives 3.
struct RunPlan {
  int goal;
  std::chrono::seconds interval;
  std::string kind;
  bool autoBranches;
};

// The collection run's texts for the steps of a visit of `url`.
VisitSteps visitSteps(ServerState& s, const RunPlan& plan, const std::string& url) {
  // The callbacks write `s.run` without locking, so they must be called with the write lock held.
  // `url` is captured by value and `s` by reference, so the server state must outlive the visit.
  return VisitSteps{
      .interval = plan.interval,
      .pageLimit = std::chrono::seconds(50),
      .firstPageLimit = std::chrono::seconds(95),
      .phase = "collection",
      .stoppedLocked = [&s] { s.run.Status = std::string(kStatusStopped); },
      .recordFailedLocked =
          [&s](const Error& e) {
            s.run.LastError = e.message();
            s.run.Status = "安全停止：最終アクセス時刻を保存できません";
            s.logRun(s.run.Status);
          },
      .visitingLocked =
          [&s, url](const std::string& at) {
            s.run.LastVisit = at;
            s.run.LastURL = url;
            s.logRun("取得開始：" + url);
          },
      .navigationRecordedLocked = [&s](const std::string& at) { s.run.LastVisit = at; },
      .pageFailedLocked = [&s](const Error& e) { failVisitLocked(s, e); },
  };
}

// One page: pick, visit, build and save the record, then the branch audit.
// Returns false when the run is to end.
bool collectOnePage(ServerState& s, const Context& ctx, BrowsingSession& session, const RunPlan& plan) {
  // Catches a stop that arrived after the previous page was finished, before another item is
  // picked.
  if (ctx.done()) {
    std::unique_lock lock(s.mu);
    s.run.Status = std::string(kStatusStopped);
    return false;
  }
  Item item;
  {
    // The item is copied out under the read lock because the visit below runs unlocked, and the
    // queue may change meanwhile.
    std::shared_lock lock(s.mu);
    if (!s.arc) return false;
    Eligible e = eligibleItems(*s.arc, plan.kind, false);
    // Running out of items is no failure, so the status stays untouched. It can happen before
    // `goal` is reached: two entries sharing a URL count as 2, yet saving the first makes both
    // ineligible.
    if (!e.first) return false;
    item = *e.first;
  }
  auto visit = session.visitPage(ctx, item.url, visitSteps(s, plan, item.url));
  // The visit's callbacks have already set the status.
  if (!visit) return false;
  const renderedState& shown = visit->shown;

  const std::string canonical = canonicalURL(item.url);
  PageContext pc;
  {
    std::shared_lock lock(s.mu);
    if (s.arc) pc = pageContext(*s.arc, canonical);
  }
  auto rec = captureRecordWithDOM(item.title, item.url, shown.Text, shown.Title, pc.keys, pc.names,
                                  pc.sourceRefs, shown.DOMJPLines);
  if (!rec.ok()) {
    std::unique_lock lock(s.mu);
    failVisitLocked(s, rec.error());
    return false;
  }
  {
    std::unique_lock lock(s.mu);
    // `Done` rises only after the record is stored, so it never counts a page whose save failed.
    if (Error e = storeDelta(s.arc.get(), s.folder, s.active, Delta{canonical, List<Record>{*rec}, now()})) {
      s.run.LastError = e.message();
      s.run.Status = "安全停止：保存失敗";
      s.logRun("保存失敗：" + e.message());
      return false;
    }
    s.run.Done += 1;
    s.logRun(format("保存 %d/%d（JP %d行）", {s.run.Done, plan.goal, rec->jpLines.size()}));
  }

  // The text is stored by now, so a branch failure below ends the run without losing the page.
  if (!plan.autoBranches) return true;
  // The branch work gets its own 125 seconds. Deriving it from the run's context keeps a stop
  // effective here too.
  Context branchCtx = Context::withTimeout(ctx, std::chrono::seconds(125));
  AutoBranchResult branches = collectAutomaticBranches(s, branchCtx, *visit->page, item.title, item.url, shown, *rec);
  if (branches.found) {
    if (Error e = saveAutomaticBranch(s, branches.audit)) {
      safeStop(s, "本文は保存済みですが自動分岐監査を保存できませんでした: " + e.message(),
               "安全停止：分岐監査保存失敗", "本文は保存済みですが自動分岐監査を保存できませんでした: " + e.message());
      return false;
    }
    return true;
  }
  // A page without visible controls still gets an audit entry, recording that it was looked at
  // without claiming that it has no branches.
  BranchAuditDelta observation;
  observation.url = canonical;
  observation.at = now();
  observation.status = std::string(kNoVisibleBranches);
  observation.note = "通常収集の画面では可視Outcomeが見つかりません。分岐がないとは断定しません。";
  if (Error e = saveAutomaticBranch(s, observation)) {
    std::string text = "本文保存済みですが、可視ボタン0件の観測記録が保存できませんでした: " + e.message();
    safeStop(s, text, "安全停止：分岐観測保存失敗", text);
    return false;
  }
  return true;
}

}  // namespace

void collectionCategories(ServerState& s, JsonWriter& w) {
  struct Count {
    int total = 0, done = 0, pending = 0;
  };
  std::map<std::string, Count> counts;
  for (const char* k : kKinds) counts[k];
  int overlap = 0;
  {
    std::shared_lock lock(s.mu);
    if (s.arc) {
      std::unordered_set<std::string> seen;
      static const std::vector<std::string> none;
      for (const Item& item : s.arc->Queue) {
        std::string canonical = canonicalURL(item.url);
        // Counts each URL once, unlike eligibleItems, which counts queue entries; the two totals
        // can differ when entries share a URL.
        if (!seen.insert(canonical).second) continue;
        auto refs = s.arc->SourceEvents().find(canonical);
        std::set<std::string> kinds =
            collectionSourceKinds(refs == s.arc->SourceEvents().end() ? none : refs->second.items());
        bool done = s.arc->Completed.count(canonical) > 0;
        kinds.insert("all");
        for (const std::string& k : kinds) {
          Count& c = counts[k];
          c.total += 1;
          (done ? c.done : c.pending) += 1;
        }
        // A page with support and scenario sources has 3 entries here, "all" included, and counts
        // as overlap; a page with one kind has 2 and does not.
        if (kinds.size() > 2) ++overlap;  // "all" plus more than one kind
      }
    }
  }
  w.beginObject().key("categories").beginObject();
  for (const auto& [kind, c] : counts) {
    w.key(kind).beginObject().field("total", c.total).field("done", c.done).field("pending", c.pending).endObject();
  }
  w.endObject()
      .field("note", "分類はsourceEventsの掲載元URLによる。複数分類の同一本文URLは各分類で数えるが、収集時の重複保存はしない。掲載元不明は未分類。話者判定ではない。")
      .field("overlap", overlap)
      .endObject();
}

int collectionCandidates(const Archive& arc, std::string_view kindText) {
  std::string kind(trimSpace(kindText));
  return eligibleItems(arc, kind.empty() ? "all" : kind, true).count;
}

Error startRunForCategoryWithBranchesManaged(ServerState& s, int limit, std::chrono::seconds interval,
                                             const std::string& kindText, bool autoBranches, bool managed) {
  std::string kind(trimSpace(kindText));
  if (kind.empty()) kind = "all";
  if (kind != "all" && kind != "support" && kind != "scenario" && kind != "character" && kind != "unclassified") {
    return Error::msg("不正な原典収集分類です");
  }
  const int maxLimit = managed ? 500 : 300;
  if (limit < 1 || limit > maxLimit || interval < std::chrono::seconds(10) || interval > std::chrono::seconds(3600)) {
    return Error::msg("収集件数またはアクセス間隔が範囲外です");
  }
  // Held from the busy check until the task is started, so two starts cannot both pass the check.
  std::unique_lock lock(s.mu);
  if (busyLocked(s, managed)) {
    return Error::msg("他の収集または終了処理が実行中です");
  }
  if (!s.arc) return Error::msg("原典JSONを取り込んでください");
  if (s.browser.empty()) return Error::msg("ChromeまたはEdgeが見つかりません。ブラウザの場所を確認してください");
  const int eligible = eligibleItems(*s.arc, kind, true).count;
  if (eligible == 0) {
    return Error::msg("選択分類の未収集URLはありません。別の分類または『すべて』を選んでください");
  }
  RunPlan plan{std::min(limit, eligible), interval, kind, autoBranches};
  Run& r = s.run;
  // Reset only after the last check: a refused start leaves the previous run's state as it was.
  r = Run{};
  r.Running = true;
  r.Goal = plan.goal;
  r.Requested = limit;
  r.Status = std::string(kCollectionRunning);
  r.StartedAt = now();
  r.MinSeconds = static_cast<int>(interval.count());
  r.Kind = kind;
  r.AutoBranches = autoBranches;
  r.History = List<std::string>::emptyList();
  s.logRun(format("収集開始：分類%s／最大%d件（対象未収集%d件）／間隔%d秒",
                  {kind, plan.goal, eligible, static_cast<int>(interval.count())}));
  // `plan` is captured by copy because this function returns while the body may still be running.
  startTaskLocked(s, TaskSpec{
                         .task = TaskId::kCollection,
                         .body =
                             [&s, plan](const Context& ctx, BrowsingSession& session) {
                               for (int i = 0; i < plan.goal; ++i) {
                                 if (!collectOnePage(s, ctx, session, plan)) return;
                               }
                             },
                         .finishLocked =
                             [&s] {
                               s.run.Running = false;
                               // A stop or failure has already replaced the running status and
                               // must survive. Otherwise a single branch needing review is enough
                               // to change the final text.
                               if (s.run.Status == kCollectionRunning) {
                                 s.run.Status = std::string(s.run.BranchReview == 0 ? kStatusFinished
                                                                                    : kCollectionFinishedWithReview);
                               }
                               s.logRun("収集終了：" + s.run.Status);
                             },
                     });
  return Error();
}

void stopRun(ServerState& s) {
  std::unique_lock lock(s.mu);
  // This only requests cancellation; the run notices it through its context and sets its own
  // stopped status. The workflow is cancelled as well, so that it does not go on after its run has
  // ended.
  if (s.workflowCancel) s.workflowCancel();
  if (s.cancel) {
    s.cancel();
    s.logRun("停止が要求されました");
  }
}

}  // namespace tov
