/*
 * Visits saved pages again and appends audits that compare them with the archive, leaving the
 * saved records as they are. The start fixes the list of pages under the write lock, and the task
 * body takes each one through a visit and the step of its mode: text, branch or both combined. A
 * step reads the saved page under the read lock, works on the browser unlocked, then takes the
 * write lock to store its audit and update the counters. The first step that reports an end stops
 * the run, and the finish step keeps whatever status that failure or a stop has set.
 */
#include "runs/recheck_run.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "archive/audit_log.h"
#include "archive/page_context.h"
#include "archive/recheck_index.h"
#include "core/clock.h"
#include "core/urls.h"
#include "extract/record_capture.h"
#include "runs/auto_branches.h"
#include "archive/status_texts.h"
#include "runs/task_runner.h"

namespace tov {
namespace {

// Longest time for one page: browser start, capture and the mode's step.
constexpr std::chrono::seconds kPageLimit{150};
// How much longer than its interval the run waits after the last visit.
constexpr std::chrono::milliseconds kPaceMargin{150};

// These texts are stored as audit statuses, and the match text is also compared to decide whether
// a page counts as a difference.
constexpr std::string_view kTextMatch = "本文一致";
constexpr std::string_view kTextDiff = "本文差分・要確認";
constexpr std::string_view kTextNoInitial = "初期表示基準なし・要確認";
constexpr std::string_view kNoControlsNote = "可視Outcomeが見つかりません。分岐がないとは断定しません。";

// Ends the run with a failure: one more error, `status`, and `logText` in
// the history unless it is empty.
void failRunLocked(ServerState& s, std::string_view status, const std::string& logText) {
  s.recheckRun.Errors += 1;
  s.recheckRun.Status = std::string(status);
  if (!logText.empty()) s.recheckLog(logText);
}
// Takes the write lock itself; a caller that already holds it must use failRunLocked.
void failRun(ServerState& s, std::string_view status, const std::string& logText) {
  std::unique_lock lock(s.mu);
  failRunLocked(s, status, logText);
}

// What a comparison with the saved page needs, read under the read lock.
struct SavedPage {
  // Holds copies, so the slow browser work can use them after the lock is released. An empty
  // `baseline` means there is nothing to compare with.
  std::optional<Record> baseline;
  bool initial = false;
  PageContext context;
};

// All three values are read under one lock, so they belong to the same state of the archive.
// Without an archive the baseline stays empty, and the callers end with their missing-baseline
// error.
SavedPage readSavedPage(ServerState& s, const std::string& canonical) {
  SavedPage p;
  std::shared_lock lock(s.mu);
  if (!s.arc) return p;
  p.baseline = baselineRecord(s.arc.get(), canonical);
  p.initial = hasInitialRecord(s.arc.get(), canonical);
  p.context = pageContext(*s.arc, canonical);
  return p;
}

// Extracts with the keys, names and source references known for the saved page, so the observed
// text is read with the page's archive context.
Result<Record> observedRecord(const SavedPage& p, const std::string& title, const std::string& url,
                              const renderedState& shown) {
  return captureRecordWithDOM(title, url, shown.Text, shown.Title, p.context.keys, p.context.names,
                              p.context.sourceRefs, shown.DOMJPLines);
}

// The notes and parser version of one kind of text recheck.
struct TextAuditStyle {
  // Lets the text and combined modes share textAudit and differ only in wording and parser
  // version.
  std::string_view parserVersion;
  std::string_view matchNote;
  std::string_view noInitialNote;
  // The note of a difference, from the two choice counts and the changes.
  std::string (*diffNote)(const ChoiceComparison& c);
};

const TextAuditStyle kTextStyle{
    "desktop-0.2.6-choice",
    "日本語本文の行順と全行を照合。画面上の選択肢候補は位置情報から分類したもので、ゲーム本体との同一性は別監査。",
    "旧データに初期表示の本文レコードがありません。観測本文を別途保存しましたが比較一致を判定しません。",
    [](const ChoiceComparison& c) {
      return format("取得済み初期本文と表示中の日本語本文に差があります。旧選択肢%d件・新選択肢候補%d件・文言/件数差%dか所。元本文を保護し、新しい観測を別保存。",
                    {c.baselineChoices, c.observedChoices, c.changes.size()});
    }};

const TextAuditStyle kCombinedStyle{
    "desktop-0.3.3-combined-choice",
    "統合再確認v0.3.3：JP行順を比較。一致は可視本文の範囲のみ",
    "統合再確認v0.3.3：旧記録に初期本文がないため一致判定を行いません",
    [](const ChoiceComparison& c) {
      return format("%s：旧選択肢%d行、今回%d行、選択肢の変化%d箇所。旧レコードは保護",
                    {"統合再確認v0.3.3", c.baselineChoices, c.observedChoices, c.changes.size()});
    }};

// The text recheck audit of `observed` against `baseline`.
TextRecheckAudit textAudit(const std::string& canonical, const Record& baseline, bool initial,
                           const Record& observed, const TextAuditStyle& style) {
  // Compared in each case, since the choice counts and changes are recorded even when the text
  // matches or has no initial record.
  ChoiceComparison choices = compareChoiceRecords(baseline, observed);
  TextRecheckAudit a;
  a.url = canonical;
  a.at = now();
  a.originalHash = jpHash(baseline.jpLines);
  a.originalLines = static_cast<int>(baseline.jpLines.size());
  a.observedHash = jpHash(observed.jpLines);
  a.observedLines = static_cast<int>(observed.jpLines.size());
  a.originalChoices = choices.baselineChoices;
  a.observedChoices = choices.observedChoices;
  a.parserVersion = std::string(style.parserVersion);
  // Tested before the lines are compared: without a saved initial view even identical lines must
  // not be reported as a match.
  if (!initial) {
    a.status = std::string(kTextNoInitial);
    a.note = std::string(style.noInitialNote);
    // The observed record is kept whenever there is no match. For a match the hash and line count
    // are enough, as the text is already in the archive.
    a.observed = observed;
  } else if (baseline.jpLines.items() == observed.jpLines.items()) {
    // Reached only when the lines are equal in content, number and order; the same lines in
    // another order count as a difference.
    a.status = std::string(kTextMatch);
    a.note = std::string(style.matchNote);
  } else {
    a.status = std::string(kTextDiff);
    a.note = style.diffNote(choices);
    a.observed = observed;
  }
  // Moved last, because the difference note above still needs the number of changes.
  a.choiceChanges = std::move(choices.changes);
  return a;
}

// The page's outcome branches captured again, the note prefixed with
// `notePrefix`. A page without outcome labels and buttons gives the
// observation without controls.
BranchAuditDelta recaptureBranches(ServerState& s, const Context& ctx, BrowserPage& page, const std::string& title,
                                   const std::string& url, const renderedState& shown, const Record& baseline,
                                   std::string_view notePrefix) {
  AutoBranchResult r = collectAutomaticBranches(s, ctx, page, title, url, shown, baseline);
  // Not finding controls is an observation, not an error, so a new audit replaces whatever came
  // back. It has no outcomes, and branchCounts would show it as 0/0.
  if (!r.found) {
    r.audit = BranchAuditDelta{};
    r.audit.url = canonicalURL(url);
    r.audit.at = now();
    r.audit.status = std::string(kNoVisibleBranches);
    r.audit.note = std::string(kNoControlsNote);
  }
  // Added after both cases, so the observation without controls carries the prefix too.
  r.audit.note = std::string(notePrefix) + r.audit.note;
  return r.audit;
}

// Captured over expected outcomes after the status, such as 2/3 when one of three was not
// captured.
std::string branchCounts(const BranchAuditDelta& a) {
  return format("%s %d/%d", {a.status, a.capturedOutcomes.size(), a.expectedOutcomes.size()});
}

// What a mode's step tells the run.
enum class Step { kNext, kEnd };

// Ends the run for an audit that could not be validated or stored.
Step failStore(ServerState& s, const Error& e) {
  // Locks through failRun, so the caller must have released the write lock.
  failRun(s, "安全停止：追記保存失敗", e.message());
  return Step::kEnd;
}

Step textStep(ServerState& s, const Item& item, const renderedState& shown) {
  const std::string canonical = canonicalURL(item.url);
  SavedPage saved = readSavedPage(s, canonical);
  // A page without a baseline ends the whole run, not just this page.
  if (!saved.baseline) {
    failRun(s, "安全停止：比較元がありません", "");
    return Step::kEnd;
  }
  auto observed = observedRecord(saved, item.title, item.url, shown);
  if (!observed.ok()) {
    failRun(s, "安全停止：本文抽出失敗", observed.error().message());
    return Step::kEnd;
  }
  TextRecheckAudit audit = textAudit(canonical, *saved.baseline, saved.initial, *observed, kTextStyle);
  std::unique_lock lock(s.mu);
  if (Error e = storeTextRecheck(s.arc.get(), s.folder, s.active, audit)) {
    // failStore locks the same mutex again, and doing so on this thread while still holding it
    // would hang. The branch step unlocks for the same reason.
    lock.unlock();
    return failStore(s, e);
  }
  // A page without an initial record also counts here, because its status is not the match text.
  // The final status then asks for a review.
  if (audit.status != kTextMatch) s.recheckRun.Differences += 1;
  s.recheckLog(format("本文：%s（旧%d行・再確認%d行）", {audit.status, audit.originalLines, audit.observedLines}));
  return Step::kNext;
}

Step branchStep(ServerState& s, const Context& ctx, BrowserPage& page, const Item& item, const renderedState& shown) {
  std::optional<Record> baseline;
  {
    std::shared_lock lock(s.mu);
    baseline = baselineRecord(s.arc.get(), canonicalURL(item.url));
  }
  if (!baseline) {
    failRun(s, "安全停止：比較元がありません", "");
    return Step::kEnd;
  }
  // Clicks through the outcomes without holding the lock, and has the result checked before
  // anything is stored.
  auto audit = checkAudit(recaptureBranches(s, ctx, page, item.title, item.url, shown, *baseline,
                                            kBranchRecheckNotePrefix));
  if (!audit.ok()) {
    failRun(s, "安全停止：分岐監査が不正", audit.error().message());
    return Step::kEnd;
  }
  std::unique_lock lock(s.mu);
  if (Error e = storeBranchAudit(s.arc.get(), s.folder, s.active, *audit)) {
    lock.unlock();
    return failStore(s, e);
  }
  // Only full confirmation avoids the count, so a page without visible branches is a difference in
  // this mode. The combined mode accepts that status.
  if ((*audit)->status != kAllBranchesConfirmed) s.recheckRun.Differences += 1;
  s.recheckLog("分岐：" + branchCounts(**audit));
  return Step::kNext;
}

Step combinedStep(ServerState& s, const Context& ctx, BrowserPage& page, const Item& item,
                  const renderedState& shown) {
  auto difference = saveCombinedRecheck(s, ctx, &page, item.title, item.url, shown);
  if (!difference.ok()) return failStore(s, difference.error());
  // The value tells whether the page differs. The other counters and the log line were handled
  // inside the call, so only the difference is added here.
  if (*difference) {
    std::unique_lock lock(s.mu);
    s.recheckRun.Differences += 1;
  }
  return Step::kNext;
}

// The recheck's texts for the steps of a visit of `url`.
VisitSteps visitSteps(ServerState& s, std::chrono::seconds interval, const std::string& url) {
  // The margin is added to the interval: with 20 seconds the pacing asks for 20.15. As in the
  // collection run, the callbacks expect the write lock to be held and keep their own copy of
  // `url`.
  return VisitSteps{
      .interval = interval + kPaceMargin,
      .pageLimit = kPageLimit,
      .phase = "recheck",
      .stoppedLocked = [&s] { s.recheckRun.Status = std::string(kStatusStopped); },
      .recordFailedLocked =
          [&s](const Error& e) { failRunLocked(s, kStatusSafeStop, "アクセス時刻の記録に失敗：" + e.message()); },
      .visitingLocked =
          [&s, url](const std::string&) {
            s.recheckRun.LastURL = url;
            s.recheckLog("再確認開始：" + url);
          },
      .pageFailedLocked = [&s](const Error& e) { failRunLocked(s, "安全停止：ページ取得失敗", e.message()); },
  };
}

// One page: the visit, the mode's step, the count.
Step recheckPage(ServerState& s, const Context& ctx, BrowsingSession& session, const Item& item,
                 std::chrono::seconds interval, const std::string& mode) {
  auto visit = session.visitPage(ctx, item.url, visitSteps(s, interval, item.url));
  // The visit's callbacks have already recorded the reason.
  if (!visit) return Step::kEnd;
  // The modes that click get the context and page of the visit, not those of the run. The text
  // mode needs neither, as it works on the captured view. Any mode other than text and branch is
  // combined, which the start has made sure of.
  Step step = mode == "text"     ? textStep(s, item, visit->shown)
              : mode == "branch" ? branchStep(s, visit->ctx, *visit->page, item, visit->shown)
                                 : combinedStep(s, visit->ctx, *visit->page, item, visit->shown);
  // `Done` counts only pages whose step has stored its result; a failing page shows up in `Errors`
  // instead.
  if (step == Step::kEnd) return step;
  std::unique_lock lock(s.mu);
  s.recheckRun.Done += 1;
  return Step::kNext;
}

}  // namespace

Error startRecheckManaged(ServerState& s, const std::string& mode, int limit, std::chrono::seconds interval,
                          bool managed) {
  // Modes are checked here once, so the later code can compare strings without handling unknown
  // ones.
  if (mode != "branch" && mode != "text" && mode != "combined") return Error::msg("再確認モードが不正です");
  if (limit < 1 || limit > 50 || interval < std::chrono::seconds(20) || interval > std::chrono::seconds(3600)) {
    return Error::msg("再確認件数は1～50、間隔は20～3600秒です");
  }
  // Kept until the task is started, so the busy check, the chosen pages and the reset state belong
  // together.
  std::unique_lock lock(s.mu);
  if (busyLocked(s, managed)) {
    return Error::msg("ほかの作業が実行中です");
  }
  if (!s.arc) return Error::msg("原典を取り込んでください");
  if (s.browser.empty()) return Error::msg("Chrome/Edgeが見つかりません");
  // The list is fixed now, unlike in the collection run, which picks its next page from the
  // archive each time. Pages that become eligible later wait for another run.
  std::vector<Item> pages = indexedEligible(s.arc.get(), mode, static_cast<size_t>(limit));
  if (pages.empty()) return Error::msg("未再確認の対象URLはありません");

  RecheckState& r = s.recheckRun;
  // Reset after the last check, so a refused start keeps the results of the previous recheck.
  r = RecheckState{};
  r.Running = true;
  r.Mode = mode;
  // Taken from the pages found, so a limit of 50 with 8 eligible pages gives 8. It must be read
  // before `pages` is moved into the task below.
  r.Goal = static_cast<int>(pages.size());
  r.Status = std::string(kRecheckRunning);
  r.StartedAt = now();
  r.History = List<std::string>::emptyList();
  s.recheckLog(format("%sを%d件開始。原典の既存レコードは変更しません。", {mode, r.Goal}));
  startTaskLocked(s, TaskSpec{
                         .task = TaskId::kRecheck,
                         .closeBrowserFirst = true,
                         .body =
                             [&s, pages = std::move(pages), interval, mode](const Context& ctx,
                                                                           BrowsingSession& session) {
                               for (const Item& item : pages) {
                                 if (recheckPage(s, ctx, session, item, interval, mode) == Step::kEnd) return;
                               }
                             },
                         .finishLocked =
                             [&s] {
                               RecheckState& r = s.recheckRun;
                               r.Running = false;
                               // Still running means that no failure and no stop was recorded. Any
                               // difference then changes the final text from finished to finished
                               // with review.
                               if (r.Status == kRecheckRunning) {
                                 r.Status = std::string(r.Differences == 0 ? kStatusFinished : kRecheckFinishedWithReview);
                               }
                               s.recheckLog("再確認終了：" + r.Status);
                             },
                     });
  return Error();
}

void stopRecheck(ServerState& s) {
  std::unique_lock lock(s.mu);
  // Cancels the workflow as well, so that it does not carry on after the recheck it may have
  // started. The stopped status is set by the visit's callback, not here.
  if (s.workflowCancel) s.workflowCancel();
  if (s.recheckCancel) {
    s.recheckCancel();
    s.recheckLog("停止要求");
  }
}

// Rechecks text and branches of one captured page and stores both audits. Returns true when the
// page needs a review, false when it agrees, and an error when a baseline, extraction, check or
// store fails. It takes the lock itself, so the caller must hold none.
Result<bool> saveCombinedRecheck(ServerState& s, const Context& ctx, BrowserPage* page, const std::string& title,
                                 const std::string& url, const renderedState& shown) {
  const std::string canonical = canonicalURL(url);
  SavedPage saved = readSavedPage(s, canonical);
  if (!saved.baseline) return errorf("統合再確認の比較元がありません: %s", {canonical});
  auto observed = observedRecord(saved, title, url, shown);
  if (!observed.ok()) return errorf("初期本文の抽出失敗: %w", {observed.error()});
  // Both audits are checked before either is stored, the text one before
  // any outcome is clicked.
  TOV_ASSIGN_OR_RETURN(auto checkedText,
                       checkAudit(textAudit(canonical, *saved.baseline, saved.initial, *observed, kCombinedStyle)));
  // Tested only after the text audit has passed, so a text problem is reported first even when no
  // page is open.
  if (!page) return Error::msg("再確認のブラウザーが開いていません");
  TOV_ASSIGN_OR_RETURN(auto checkedBranch, checkAudit(recaptureBranches(s, ctx, *page, title, url, shown,
                                                                        *saved.baseline, kCombinedRecheckNotePrefix)));
  // A stop or timeout during the clicks ends here with an error, before either audit is stored, so
  // an interrupted capture leaves no entry.
  TOV_RETURN_IF_ERROR(ctx.err());

  // One lock covers both stores and the counters, so no other thread sees the archive or the run
  // between them.
  std::unique_lock lock(s.mu);
  TOV_RETURN_IF_ERROR(storeTextRecheck(s.arc.get(), s.folder, s.active, checkedText));
  TOV_RETURN_IF_ERROR(storeBranchAudit(s.arc.get(), s.folder, s.active, checkedBranch));
  const TextRecheckAudit& text = *checkedText;
  const BranchAuditDelta& branch = *checkedBranch;
  RecheckState& r = s.recheckRun;
  s.recheckLog(format("統合：%s／分岐：%s %d/%d", {text.status, branch.status, branch.capturedOutcomes.size(),
                                                  branch.expectedOutcomes.size()}));
  // A page without controls raises `NoControls` and also counts as branch-reviewed, since it was
  // looked at.
  if (branch.status == kNoVisibleBranches) r.NoControls += 1;
  r.TextReviewed += 1;
  r.BranchReviewed += 1;
  // Agreement needs matching text together with either all branches confirmed or none visible.
  // Matching text with only 2 of 3 outcomes captured gives true, unless the status is still one of
  // those two.
  return !(text.status == kTextMatch &&
           (branch.status == kAllBranchesConfirmed || branch.status == kNoVisibleBranches));
}

}  // namespace tov
