/*
 * Audits the outcome branches of one collected page and proposes pages worth auditing.
 * startBranchAudit checks the request and resets s.branchRun under one write lock, then hands
 * runAudit to the task runner. There one paced visit opens the page, the outcome numbers in its
 * text are compared with the clickable buttons, and the outcomes are clicked through in turn. Once
 * that comparison is reached, each ending goes through saveBranchAudit, which stores the audit
 * before publishing it in branchRun. Helpers ending in Locked expect s.mu to be held for writing;
 * the others lock it themselves.
 */
#include "runs/branch_audit_run.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "archive/audit_log.h"
#include "archive/page_context.h"
#include "core/clock.h"
#include "core/text.h"
#include "core/urls.h"
#include "extract/jp_extract.h"
#include "extract/record_capture.h"
#include "runs/auto_branches.h"
#include "archive/status_texts.h"
#include "runs/task_runner.h"

namespace tov {
namespace {

namespace od = json::od;

// The head of a document record that the candidate list reads.
struct RecordHead {
  std::string url, event, branch;
  List<std::string> characterNames;
};

Error decode(od::value& v, RecordHead* out) {
  return json::forEachField(v, [out](std::string_view key, od::value& field) -> Error {
    if (key == "url") return json::decode(field, &out->url);
    if (key == "event") return json::decode(field, &out->event);
    if (key == "branch") return json::decode(field, &out->branch);
    if (key == "characterNames") return json::decode(field, &out->characterNames);
    return json::validate(field);
  });
}

// "結果<n>" with n a decimal integer 1–12, else 0.
int outcomeOfBranch(std::string_view branch) {
  constexpr std::string_view prefix = "結果";
  if (!startsWith(branch, prefix)) return 0;
  std::string_view digits = branch.substr(prefix.size());
  // Two digits at most keep n below 100, so the loop cannot overflow. "結果13" is parsed to 13 and
  // then turned into 0 by the range check, while "結果03" counts as 3.
  if (digits.empty() || digits.size() > 2) return 0;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 12 ? n : 0;
}

// One confirmed audit is enough, whatever the other audits of the same URL ended with.
bool verified(const Archive* arc, const std::string& canonical) {
  for (const BranchAuditDelta& a : auditsForURL(arc, canonical)) {
    if (a.status == kAllBranchesConfirmed) return true;
  }
  return false;
}

// The visit callbacks run while BrowsingSession already holds s.mu, so they must use this form;
// setBranchFailure would lock the mutex a second time on the same thread.
void setBranchFailureLocked(ServerState& s, const std::string& status, const std::string& message) {
  s.branchRun.Status = status;
  s.branchRun.LastError = message;
  s.branchLog(status + "：" + message);
}

// The audit's texts for the steps of its one visit of `url`.
VisitSteps visitSteps(ServerState& s, const std::string& url) {
  // With no phase and no firstPageLimit set, the browser is launched without the retrying
  // start-up, and the 90 seconds cover the launch, the capture and the later outcome clicks
  // together.
  return VisitSteps{
      .interval = std::chrono::seconds(20),
      .pageLimit = std::chrono::seconds(90),
      .stoppedLocked = [&s] { setBranchFailureLocked(s, "中止", "操作により停止"); },
      .recordFailedLocked =
          [&s](const Error& e) {
            s.branchRun.Status = std::string(kStatusSafeStop);
            s.branchRun.LastError = e.message();
            s.branchLog("アクセス記録を保存できません");
          },
      .visitingLocked = [&s, url](const std::string&) { s.branchLog("表示ページ確認開始：" + url); },
      .pageFailedLocked =
          [&s](const Error& e) { setBranchFailureLocked(s, std::string(kStatusSafeStop), e.message()); },
  };
}

void runAudit(ServerState& s, const Context& taskCtx, BrowsingSession& session, const std::string& url) {
  auto visit = session.visitPage(taskCtx, url, visitSteps(s, url));
  if (!visit) return;
  // Page operations use the visit's context, so the page limit bounds them. The stop check in the
  // loop reads taskCtx instead, which keeps an expired page limit from being recorded as the
  // operator's interruption.
  const Context& ctx = visit->ctx;
  BrowserPage* page = visit->page;
  const renderedState& initial = visit->shown;
  auto buttons = page->outcomeControls(ctx);
  if (!buttons.ok()) return setBranchFailure(s, "安全停止", buttons.error().message());

  std::vector<int> expected = outcomeNumbersFromText(initial.Text);
  BranchAuditDelta a;
  a.url = url;
  a.at = now();
  // The three returns before the loop save the audit under this status; from the loop on, each
  // ending sets its own.
  a.status = "分岐未検証";
  if (!expected.empty()) a.expectedOutcomes = List<int>(expected);
  if (expected.empty()) {
    a.note = "初期表示に結果番号がありません。分岐なしとは確定しません。選択肢が隠されている可能性があります。";
    return saveBranchAudit(s, a);
  }
  // The lists must agree in content and order. Numbers [1 2] against buttons [1] end here with a
  // note, before anything is clicked.
  if (!validOutcomeList(expected) || expected != *buttons) {
    a.note = format("表示された結果番号%vに対し、操作可能な可視ボタン%v。安全のため切替操作しません。",
                    {intListText(expected), intListText(*buttons)});
    return saveBranchAudit(s, a);
  }
  {
    // The block ends the lock before saveBranchAudit or a click can follow: the former takes s.mu
    // itself, the latter may be slow.
    std::unique_lock lock(s.mu);
    s.branchRun.Expected = List<int>(expected);
    s.branchLog(format("可視結果ボタン%vを確認。結果を切り替えてJP本文を独立取得します", {intListText(expected)}));
  }
  if (expected.size() == 1) {
    a.note = "結果ボタン1件のみ。別の結果が存在しないことの保証はできないため未検証です。";
    return saveBranchAudit(s, a);
  }

  // Each click is given the JP text shown just before it. The first comparison text is the initial
  // display; the end of each round replaces it.
  std::string previousJP = displayJPText(initial);
  // The order need not be ascending: for [1 2 3] the clicks go 2, 3, 1, which is why
  // capturedOutcomes is sorted after the loop.
  for (int n : outcomeVisitOrder(expected)) {
    // Outcomes captured before the stop are kept: stopping after the first click of three saves an
    // audit with one record.
    if (isCanceled(taskCtx.err())) {
      a.status = "監査中断";
      a.note = "利用者の操作で監査中断";
      return saveBranchAudit(s, a);
    }
    auto shown = page->selectVisibleOutcome(ctx, url, n, previousJP);
    if (!shown.ok()) {
      a.status = "一部取得・要再確認";
      a.note = format("結果%dの切替確認失敗: %s", {n, shown.error()});
      return saveBranchAudit(s, a);
    }
    std::string shownJP = displayJPText(*shown);
    PageContext pc;
    std::string title;
    {
      std::shared_lock lock(s.mu);
      if (s.arc) {
        pc = pageContext(*s.arc, url);
        if (const Entry* entry = s.arc->entry(url)) title = entry->title;
      }
    }
    auto rec = captureRecordWithDOM(title, url, shown->Text, shown->Title, pc.keys, pc.names, pc.sourceRefs,
                                    shown->DOMJPLines);
    if (!rec.ok()) {
      a.status = "一部取得・要再確認";
      a.note = format("結果%dのJP抽出失敗: %s", {n, rec.error()});
      return saveBranchAudit(s, a);
    }
    Record r = std::move(*rec);
    // Same form that outcomeOfBranch parses: outcome 2 becomes "結果2".
    r.branch = "結果" + std::to_string(n);
    r.branchCoverage =
        outcomeCoverage("desktop-0.2.3", n, expected,
                        "可視結果ボタンを押し、切替後の異なるJP本文を2回独立読取。初期表示・元レコードは保持。",
                        "個別結果を画面切替で収集・総合監査は別記録");
    r.parseWarnings.items().push_back("画面切替後JP本文。話者の独立監査は未実施。");
    // Counted now because r is moved into a.records before the log line needs the number.
    const size_t jpCount = r.jpLines.size();
    a.records.items().push_back(std::move(r));
    a.capturedOutcomes.items().push_back(n);
    {
      std::unique_lock lock(s.mu);
      s.branchRun.Captured.items().push_back(n);
      s.branchLog(format("結果%dを確認：JP %d行", {n, jpCount}));
    }
    previousJP = std::move(shownJP);
  }
  // Only the number list is sorted; a.records stays in click order.
  std::sort(a.capturedOutcomes.items().begin(), a.capturedOutcomes.items().end());
  // Reached only after each expected outcome was clicked and extracted. This status is what
  // verified() looks for, so it also blocks a later audit of the page.
  a.status = std::string(kAllBranchesConfirmed);
  a.note = "画面上の可視Outcome番号を全件操作し、それぞれ異なるJP本文を2回確認。ゲーム本体との同一性・話者帰属は未監査。";
  saveBranchAudit(s, a);
}

}  // namespace

void toJson(JsonWriter& w, const BranchCandidate& c) {
  w.beginObject()
      .field("url", c.URL)
      .field("event", c.Event)
      .stringList("names", c.Names)
      .intList("outcomes", c.Outcomes)
      .field("visualVerified", c.VisualVerified)
      .endObject();
}

std::vector<BranchCandidate> branchCandidates(const Archive* arc) {
  if (!arc) return {};
  std::vector<BranchCandidate> found;
  std::map<std::string, size_t> index;
  std::vector<std::set<int>> numbers;
  for (std::string_view raw : arc->Records) {
    RecordHead head;
    // An Error converts to true on failure, so a record that cannot be decoded is skipped and the
    // rest still count.
    if (json::decodeRaw(raw, &head)) continue;
    std::string canonical = canonicalURL(head.url);
    if (!arc->Completed.count(canonical) || !normalizeURL(canonical)) continue;
    int n = outcomeOfBranch(head.branch);
    if (n == 0) continue;
    // found and numbers grow together, so one index serves both. Event and names come from the
    // page's first counted record; later records add only their number.
    auto [it, fresh] = index.try_emplace(canonical, found.size());
    if (fresh) {
      found.push_back(BranchCandidate{canonical, head.event, head.characterNames, {}, false});
      numbers.emplace_back();
    }
    numbers[it->second].insert(n);
  }
  std::vector<BranchCandidate> out;
  for (size_t i = 0; i < found.size(); ++i) {
    // The set drops duplicates: records for 結果1, 結果1 and 結果2 give two numbers, and the page is
    // left out.
    if (numbers[i].size() < 3) continue;
    BranchCandidate c = std::move(found[i]);
    c.Outcomes = List<int>(std::vector<int>(numbers[i].begin(), numbers[i].end()));
    c.VisualVerified = verified(arc, c.URL);
    out.push_back(std::move(c));
  }
  // URLs are unique here, so the last comparison settles each tie and the order is the same on
  // every call.
  std::sort(out.begin(), out.end(), [](const BranchCandidate& a, const BranchCandidate& b) {
    if (a.VisualVerified != b.VisualVerified) return !a.VisualVerified;
    if (a.Outcomes.size() != b.Outcomes.size()) return a.Outcomes.size() < b.Outcomes.size();
    return a.URL < b.URL;
  });
  return out;
}

Error startBranchAudit(ServerState& s, const std::string& rawURL) {
  if (!normalizeURL(rawURL)) return Error::msg("本文URLを正しく指定してください");
  const std::string url = canonicalURL(rawURL);
  // Held from the busy check until the task is registered, so two requests cannot both find the
  // server idle.
  std::unique_lock lock(s.mu);
  if (busyLocked(s)) {
    return Error::msg("他の作業または終了処理が実行中です");
  }
  if (!s.arc || !s.arc->Completed.count(url)) return Error::msg("初期本文が収集済みのURLを指定してください");
  if (verified(s.arc.get(), url)) {
    return Error::msg("このURLはv0.2.2以降の画面切替による全分岐監査に合格済みです。再収集を防ぐため停止します");
  }
  if (s.browser.empty()) return Error::msg("Chrome/Edgeが見つかりません");
  BranchState& b = s.branchRun;
  // Reset only after all checks have passed, so a refused start leaves the previous run's result
  // in place.
  b = BranchState{};
  b.Running = true;
  b.URL = url;
  b.Status = std::string(kBranchAuditRunning);
  b.StartedAt = now();
  b.History = List<std::string>::emptyList();
  s.branchLog("分岐監査開始：" + url + "／1ページ・既存本文は変更しません");
  startTaskLocked(s, TaskSpec{
                         .task = TaskId::kBranchAudit,
                         .closeBrowserFirst = true,
                         .body = [&s, url](const Context& ctx, BrowsingSession& session) { runAudit(s, ctx, session, url); },
                         .finishLocked =
                             [&s] {
                               s.branchRun.Running = false;
                               // If the status still says running, no step recorded a result, and
                               // the run is closed as unverified.
                               if (s.branchRun.Status == kBranchAuditRunning) s.branchRun.Status = "未検証";
                               s.branchLog("分岐監査終了：" + s.branchRun.Status);
                             },
                     });
  return Error();
}

void stopBranchAudit(ServerState& s) {
  std::unique_lock lock(s.mu);
  // This only requests the stop; the audit ends later, in the pacing wait or at a following check.
  if (s.branchCancel) {
    s.branchCancel();
    s.branchLog("停止を要求しました");
  }
}

void setBranchFailure(ServerState& s, const std::string& status, const std::string& message) {
  std::unique_lock lock(s.mu);
  setBranchFailureLocked(s, status, message);
}

void saveBranchAudit(ServerState& s, const BranchAuditDelta& audit) {
  std::unique_lock lock(s.mu);
  BranchState& b = s.branchRun;
  // s.mu is already held here, so the failure is written directly instead of through
  // setBranchFailure.
  auto fail = [&](const std::string& line, const Error& e) {
    b.Status = std::string(kStatusSafeStop);
    b.LastError = e.message();
    s.branchLog(line + e.message());
  };
  auto checked = checkAudit(audit);
  if (!checked.ok()) return fail("監査結果不正：", checked.error());
  // Storing comes before publishing: if it fails, Expected and Captured keep their earlier values
  // and the audit's status is not shown.
  if (Error e = storeBranchAudit(s.arc.get(), s.folder, s.active, *checked)) {
    return fail(is(e, kLogEntryRefused) ? "監査結果不正：" : "分岐監査の追記保存失敗：", e);
  }
  b.Status = audit.status;
  b.Expected = audit.expectedOutcomes;
  b.Captured = audit.capturedOutcomes;
  // A confirmed audit leaves LastError alone; it is empty then unless something set it after the
  // start.
  if (audit.status != kAllBranchesConfirmed) b.LastError = audit.note;
  s.branchLog(audit.status + "：" + audit.note);
  JsonWriter w;
  w.beginObject()
      .field("url", audit.url)
      .field("status", audit.status)
      .intList("expected", audit.expectedOutcomes)
      .intList("captured", audit.capturedOutcomes)
      .endObject();
  s.diagDetail("branch-audit-result", "info", w.take());
}

}  // namespace tov
