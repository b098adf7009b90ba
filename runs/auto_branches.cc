/*
 * Clicks through the outcomes of an open transcript page, turns each display into a record and
 * gathers them in one audit, which a separate call stores. collectAutomaticBranches first compares
 * the outcome labels in the text with the buttons and clicks only when they agree. It then
 * selects, captures and compares one outcome at a time, and a failure ends the loop with the
 * records gathered so far. saveAutomaticBranch comes afterwards and takes the write lock, so no
 * lock is held while the browser works.
 */
#include "runs/auto_branches.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "archive/audit_log.h"
#include "archive/legacy_omissions.h"
#include "core/clock.h"
#include "core/text.h"
#include "core/urls.h"
#include "extract/jp_extract.h"
#include "extract/record_capture.h"

namespace tov {
namespace {

constexpr std::string_view kBranchNote = "同じページの可視ボタンを操作し、独立して2回読み取り。既存記録は変更しません。";
constexpr std::string_view kBranchWarning = "画面切替後の可視JP本文。話者・非JP選択肢・システム通知の完全性は未検証。";

}  // namespace

// The keys are written by hand in alphabetical order, so a new key has to go in at its sorted
// place. `n` becomes a list of one, since each record covers a single outcome.
std::string outcomeCoverage(std::string_view auditVersion, int n, const std::vector<int>& expected,
                            std::string_view note, std::string_view status) {
  JsonWriter w;
  w.beginObject().field("auditVersion", auditVersion).key("capturedOutcomes").beginArray().integer(n).endArray();
  w.key("expectedOutcomes").beginArray();
  for (int e : expected) w.integer(e);
  w.endArray().field("note", note).field("status", status).endObject();
  return w.take();
}

std::string displayJPText(const renderedState& display) {
  JPExtraction ex = extractJPUtterances(display.Text);
  if (!ex.jpLines.empty()) return joinStrings(ex.jpLines.items(), "\n");
  return joinStrings(display.DOMJPLines, "\n");
}

std::vector<int> outcomeVisitOrder(const std::vector<int>& expected) {
  // Without this guard begin() + 1 would step past the end of an empty list. For {1, 2, 3} the
  // result is {2, 3, 1}.
  if (expected.empty()) return {};
  std::vector<int> order(expected.begin() + 1, expected.end());
  order.push_back(expected.front());
  return order;
}

AutoBranchResult collectAutomaticBranches(ServerState& s, const Context& ctx, BrowserPage& page,
                                          const std::string& title, const std::string& url,
                                          const renderedState& initial, const Record& base) {
  AutoBranchResult out;
  BranchAuditDelta& a = out.audit;
  a.url = canonicalURL(url);
  a.at = now();
  // This status stands for every return before the loop; those paths set only the note.
  a.status = "分岐未検証";
  std::vector<int> expected = outcomeNumbersFromText(initial.Text);
  if (!expected.empty()) a.expectedOutcomes = List<int>(expected);

  auto buttons = page.outcomeControls(ctx);
  if (!buttons.ok()) {
    a.note = "可視結果操作の検出失敗: " + buttons.error().message();
    out.found = true;
    return out;
  }
  // With neither labels nor buttons a fresh result is returned, so `found` is false and the audit
  // begun above is dropped.
  if (expected.empty() && buttons->empty()) return AutoBranchResult{};
  out.found = true;
  // The two lists must match in order as well as content. Labels {1, 2} with button {1} stop here,
  // and so do labels without any button.
  if (!validOutcomeList(expected) || expected != *buttons) {
    a.note = format("本文中のOutcome %vと操作可能ボタン%vが一致しません。未取得扱いにします。",
                    {intListText(expected), intListText(*buttons)});
    return out;
  }
  if (expected.size() == 1) {
    a.note = "結果ボタンが1件のみです。追加結果の不在は確認できません。";
    return out;
  }

  // Holds the text of the display before each switch, for selectVisibleOutcome to compare with:
  // first the initial one, then the one captured last.
  std::string previousJP = displayJPText(initial);
  int unseen = 0;
  for (int n : outcomeVisitOrder(expected)) {
    // A stop is noticed here only between outcomes. One that arrives during a selection shows up
    // as a failed switch, with the other status.
    if (ctx.done()) {
      a.status = "監査中断";
      a.note = "停止操作を受けたため未完了";
      return out;
    }
    auto shown = page.selectVisibleOutcome(ctx, a.url, n, previousJP);
    if (!shown.ok()) {
      a.status = "一部取得・要再確認";
      a.note = format("結果%dの切替失敗: %s", {n, shown.error()});
      return out;
    }
    std::string shownJP = displayJPText(*shown);
    auto rec = captureRecordWithDOM(title, url, shown->Text, shown->Title, base.characterKeys.items(),
                                    base.characterNames.items(), base.sourceRefs.items(), shown->DOMJPLines);
    if (!rec.ok()) {
      a.status = "一部取得・要再確認";
      a.note = format("結果%dの本文抽出失敗: %s", {n, rec.error()});
      return out;
    }
    Record r = std::move(*rec);
    r.branch = "結果" + std::to_string(n);
    r.branchCoverage = outcomeCoverage("desktop-0.2.4", n, expected, kBranchNote, "可視結果を収集・本文網羅性は別途検証");
    r.parseWarnings = List<std::string>({std::string(kBranchWarning)});
    // The speakers and references come from the initial capture, so all outcomes of the page carry
    // the same ones.
    r.characterKeys = base.characterKeys;
    r.characterNames = base.characterNames;
    r.sourceRefs = base.sourceRefs;
    LegacyOmissions missing;
    {
      // s.arc is shared with other threads, so it is read under the lock. The scope ends before
      // the next click, which may take long.
      std::shared_lock lock(s.mu);
      missing = legacyOmissions(s.arc.get(), a.url, n, r);
    }
    if (missing.count > 0) {
      std::string warning = format(
          "旧方式の結果%dと比較し%d行が今回の表示と同一文言で確認できません（文言変更の可能性も含む・種別: %v）。旧記録は別途保持。",
          {n, missing.count, omissionTypesText(missing.byType)});
      r.reviewFlags.items().push_back(warning);
      r.parseWarnings.items().push_back(warning);
      // Adds up over all outcomes; one missing line in any of them is enough to withhold the
      // confirmed status below.
      unseen += missing.count;
    }
    a.records.items().push_back(std::move(r));
    a.capturedOutcomes.items().push_back(n);
    previousJP = std::move(shownJP);
  }
  // Only the numbers are sorted; the records stay in visiting order. For three outcomes the
  // numbers read 1, 2, 3 while the records are 結果2, 結果3, 結果1, so the two lists must not be paired
  // by index.
  std::sort(a.capturedOutcomes.items().begin(), a.capturedOutcomes.items().end());
  if (unseen > 0) {
    a.status = "抽出差分・要確認";
    a.note = format("画面上の分岐%d/%dを取得。ただし旧記録の本文・選択肢等%d行が同一文言で確認できないため完全性は未承認。",
                    {a.capturedOutcomes.size(), expected.size(), unseen});
  } else {
    a.status = std::string(kAllBranchesConfirmed);
    a.note = "可視Outcomeを全件操作し本文を2回確認。選択肢の不可視部分・ゲーム本体・話者帰属の完全性は未監査。";
  }
  return out;
}

Error saveAutomaticBranch(ServerState& s, const BranchAuditDelta& audit) {
  // One lock covers both the stored audit and the counters, so a reader holding the lock sees them
  // change together. A failed store returns before any counter moves.
  std::unique_lock lock(s.mu);
  TOV_RETURN_IF_ERROR(storeBranchAudit(s.arc.get(), s.folder, s.active, audit));
  s.run.BranchAudited += 1;
  s.run.BranchOutcomes += static_cast<int>(audit.capturedOutcomes.size());
  // A page without visible branches counts as audited but leaves here, so it adds neither a review
  // case nor a history line.
  if (audit.status == kNoVisibleBranches) {
    s.run.BranchNoControls += 1;
    return Error();
  }
  if (audit.status != kAllBranchesConfirmed) s.run.BranchReview += 1;
  s.logRun(format("自動分岐監査：%s／%d/%d分岐：%s",
                  {audit.status, audit.capturedOutcomes.size(), audit.expectedOutcomes.size(), audit.note}));
  return Error();
}

}  // namespace tov
