/*
 * Runs the automatic branch capture against a fake browser whose pages, failures and call hooks
 * are set by each test. The tests go from pages that must not be clicked, through a full visit, to
 * failures, stops and differences from an old record. Each one sets up browser->pages, calls
 * collect() and then reads the returned audit and the list of recorded browser calls. Saving the
 * audit is not exercised here.
 */
#include "runs/auto_branches.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extract/record_capture.h"
#include "runs/testing/task_fixture.h"

namespace tov {
namespace {

using ::testing::ElementsAre;
using testing::arr;
using testing::ArchiveDoc;
using testing::FakePage;
using testing::obj;
using testing::transcriptText;
using testing::transcriptURL;

// Supplies the steps shared by the tests: opening page 1 and capturing it, a page with three
// outcomes, and a filter for the clicks.
class AutoBranchesTest : public testing::TaskFixture {
 protected:
  // Opens page 1 on a fake page and runs the capture over it.
  AutoBranchResult collect(const Context& ctx = Context::background()) {
    FakePage page(browser);
    auto initial = page.capture(ctx, transcriptURL(1));
    EXPECT_TRUE(initial.ok());
    // The key "k" and the name "名" are given only to the base record, so finding them in a branch
    // record shows that they were copied over.
    auto base = captureRecordWithDOM("話", transcriptURL(1), initial->Text, initial->Title, {"k"}, {"名"}, {}, {});
    EXPECT_TRUE(base.ok());
    return collectAutomaticBranches(*s, ctx, page, "話", transcriptURL(1), *initial, *base);
  }
  void threeOutcomes() {
    // The labels 1, 2, 3 are repeated in every display, and the four texts all differ, so each
    // switch changes the text.
    browser->pages[transcriptURL(1)] = {transcriptText({"はじめまして、よろしくね"}, {1, 2, 3}), {1, 2, 3},
                                        {{1, transcriptText({"一つ目の台詞です、はい"}, {1, 2, 3})},
                                         {2, transcriptText({"二の新しい行です、はい"}, {1, 2, 3})},
                                         {3, transcriptText({"三つ目の台詞です、はい"}, {1, 2, 3})}}};
  }
  // Keeps the recorded calls that begin with "select", in call order; captures and button lookups
  // are left out.
  std::vector<std::string> selects() {
    std::vector<std::string> out;
    for (const auto& c : browser->calls) {
      if (c.rfind("select", 0) == 0) out.push_back(c);
    }
    return out;
  }
};

TEST_F(AutoBranchesTest, LabelsAndButtonsThatDifferAreNotClicked) {
  struct Case {
    std::vector<int> labels, buttons;
    std::string note;
  } cases[] = {
      {{1, 2}, {1}, "本文中のOutcome [1 2]と操作可能ボタン[1]が一致しません。未取得扱いにします。"},
      {{}, {1}, "本文中のOutcome []と操作可能ボタン[1]が一致しません。未取得扱いにします。"},
      {{1}, {1}, "結果ボタンが1件のみです。追加結果の不在は確認できません。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    browser->pages[transcriptURL(1)] = {transcriptText({"はじめまして、よろしくね"}, c.labels), c.buttons, {}};
    // Calls from the previous case would otherwise still be listed and hide whether this one
    // clicked.
    browser->calls.clear();
    AutoBranchResult r = collect();
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.audit.status, "分岐未検証");
    EXPECT_EQ(r.audit.note, c.note);
    EXPECT_TRUE(selects().empty());
  }
  // The opposite case: here even the audit is not wanted, whereas each case above had something to
  // report.
  browser->pages[transcriptURL(1)] = {transcriptText({"はじめまして、よろしくね"}), {}, {}};
  EXPECT_FALSE(collect().found) << "no labels and no buttons: nothing to save";
}

TEST_F(AutoBranchesTest, VisitsSecondToLastThenFirst) {
  threeOutcomes();
  AutoBranchResult r = collect();
  EXPECT_EQ(selects(), (std::vector<std::string>{"select 2", "select 3", "select 1"}));
  EXPECT_EQ(r.audit.status, "全分岐を画面切替で機械確認") << r.audit.note;
  EXPECT_THAT(r.audit.capturedOutcomes.items(), ElementsAre(1, 2, 3));
  ASSERT_EQ(r.audit.records.size(), 3u);
  // The records follow the visiting order while capturedOutcomes is sorted, so the first record
  // belongs to outcome 2 and the last to outcome 1.
  EXPECT_EQ(r.audit.records[0].branch, "結果2");
  EXPECT_EQ(r.audit.records[2].branch, "結果1");
  EXPECT_EQ(r.audit.records[0].branchCoverage,
            R"({"auditVersion":"desktop-0.2.4","capturedOutcomes":[2],"expectedOutcomes":[1,2,3],)"
            R"("note":"同じページの可視ボタンを操作し、独立して2回読み取り。既存記録は変更しません。",)"
            R"("status":"可視結果を収集・本文網羅性は別途検証"})");
  EXPECT_THAT(r.audit.records[0].parseWarnings.items(),
              ElementsAre("画面切替後の可視JP本文。話者・非JP選択肢・システム通知の完全性は未検証。"));
  EXPECT_THAT(r.audit.records[0].characterNames.items(), ElementsAre("名"));
}

TEST_F(AutoBranchesTest, FailuresKeepWhatWasCapturedInVisitingOrder) {
  threeOutcomes();
  // Outcome 3 is the second one visited. Outcome 2 is therefore kept, and outcome 1 is not tried
  // any more.
  browser->pages[transcriptURL(1)].selectErrors[3] = Error::msg("切替後の本文が変わりません");
  AutoBranchResult r = collect();
  EXPECT_EQ(r.audit.status, "一部取得・要再確認");
  EXPECT_EQ(r.audit.note, "結果3の切替失敗: 切替後の本文が変わりません");
  EXPECT_THAT(r.audit.capturedOutcomes.items(), ElementsAre(2));
  ASSERT_EQ(r.audit.records.size(), 1u);

  browser->pages[transcriptURL(1)].selectErrors.clear();
  Context ctx = Context::withCancel(Context::background());
  // The hook holds a copy of the context, and cancelling the copy also stops the one passed to
  // collect(). It fires when the selection of 3 has begun, after the loop's own check, so the stop
  // is reported as a failed switch.
  browser->onCall = [ctx](const std::string& call) {
    if (call == "select 3") ctx.cancel();
  };
  r = collect(ctx);
  EXPECT_EQ(r.audit.status, "一部取得・要再確認") << "a wait cut short by the stop fails the switch";
  EXPECT_EQ(r.audit.note, "結果3の切替失敗: context canceled");

  browser->onCall = [ctx](const std::string& call) {};
  Context stopped = Context::withCancel(Context::background());
  // Stopping during the button lookup lets the first check in the loop see it, before any click.
  browser->onCall = [stopped](const std::string& call) {
    if (call == "controls") stopped.cancel();
  };
  r = collect(stopped);
  EXPECT_EQ(r.audit.status, "監査中断");
  EXPECT_EQ(r.audit.note, "停止操作を受けたため未完了");
  // Nothing was appended, so the list remains null, which is distinct from an empty list that was
  // set.
  EXPECT_TRUE(r.audit.capturedOutcomes.isNull());
}

TEST_F(AutoBranchesTest, LegacyLinesNotShownAreCountedByType) {
  // An old record of outcome 2 whose utterances have no speaker: two of its
  // lines (a dialogue and a choice) are not on the page any more.
  auto said = [](const char* type, const char* text) { return obj({{"type", type}, {"text", text}}); };
  // Of the four utterances, "古い行です" and "古い選択" are gone, the third is still shown by outcome 2,
  // and the empty one is not counted. That gives 2 lines, one of each type. Outcomes 1 and 3 have
  // no old record and add nothing.
  const testing::Json legacy = obj(
      {{"url", transcriptURL(1)}, {"branch", "結果2"}, {"parseVersion", "ext-1"}, {"jpLines", arr({"古い"})},
       {"utterances", arr({said("dialogue", "古い行です"), said("choice", "古い選択"),
                           said("dialogue", "二の新しい行です、はい"), said("dialogue", "")})}});
  // The old record has to be in the archive before collect() runs, because the comparison reads it
  // during the capture.
  importDoc(ArchiveDoc().queue(1, "話").record(legacy));
  threeOutcomes();
  AutoBranchResult r = collect();
  EXPECT_EQ(r.audit.status, "抽出差分・要確認");
  EXPECT_EQ(r.audit.note,
            "画面上の分岐3/3を取得。ただし旧記録の本文・選択肢等2行が同一文言で確認できないため完全性は未承認。");
  const std::string warning =
      "旧方式の結果2と比較し2行が今回の表示と同一文言で確認できません（文言変更の可能性も含む・種別: "
      "map[choice:1 dialogue:1]）。旧記録は別途保持。";
  // Outcome 2 is visited first, so its record is at index 0. The warning goes into both lists, and
  // in parseWarnings it follows the general one that every branch record has.
  EXPECT_THAT(r.audit.records[0].reviewFlags.items(), ::testing::Contains(warning));
  EXPECT_EQ(r.audit.records[0].parseWarnings.back(), warning);
}

}  // namespace
}  // namespace tov
