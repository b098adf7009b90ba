/*
 * Runs the audit against a scripted browser page. The tests that start a task import an archive,
 * fill browser->pages or the pacing hook, start the audit and wait in finish(); they then check
 * the published state, the history and the .branch.ndjson log. The candidate list and
 * saveBranchAudit are also called directly, without a task.
 */
#include "runs/branch_audit_run.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/audit_log.h"
#include "runs/testing/task_fixture.h"

namespace tov {
namespace {

using ::testing::ElementsAre;
using testing::arr;
using testing::ArchiveDoc;
using testing::obj;
using testing::transcriptText;
using testing::transcriptURL;

// A document record of page `page`, event "話<page>", with one JP line.
testing::Json rec(int page, const std::string& branch, testing::Json names = nullptr) {
  // Names left at null must reach the candidate as a null list, not an empty one; the candidate
  // test checks this.
  return obj({{"url", transcriptURL(page)},
              {"event", "話" + std::to_string(page)},
              {"branch", branch},
              {"characterNames", std::move(names)},
              {"jpLines", arr({"行"})}});
}

// Page 1 queued as `title` and collected.
ArchiveDoc collectedPage(const std::string& title = "t") { return ArchiveDoc().queue(1, title).completed(1); }

class BranchAuditRunTest : public testing::TaskFixture {
 protected:
  BranchState finish() {
    // Wait before locking: the task needs s->mu to finish, so holding it here would block both
    // sides. The state is returned as a copy.
    s->branchDone->wait();
    std::shared_lock lock(s->mu);
    return s->branchRun;
  }
  std::vector<std::string> history() {
    std::vector<std::string> out;
    // Cuts each line after its first space. A line without a space stays whole, since npos + 1
    // wraps to 0. No lock is taken here, because one caller already holds it.
    for (const auto& line : s->branchRun.History) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }
};

TEST_F(BranchAuditRunTest, CandidatesNeedThreeNumberedOutcomesAndPutUnverifiedFirst) {
  ArchiveDoc d = ArchiveDoc::pages(6, "t", /*numbered=*/false);
  for (int i = 1; i <= 5; ++i) d.completed(i);  // 6 is not collected
  for (const char* b : {"結果1", "結果2", "結果3"}) d.record(rec(1, b, arr({"花子"})));
  for (const char* b : {"結果1", "結果2"}) d.record(rec(2, b));                       // two outcomes only
  for (const char* b : {"結果1", "結果2", "3"}) d.record(rec(3, b));                  // "3" has no prefix
  for (const char* b : {"結果1", "結果2", "結果3", "結果4", "結果5"}) d.record(rec(4, b));
  for (const char* b : {"結果1", "結果2", "結果13"}) d.record(rec(5, b));             // 13 is out of range
  for (const char* b : {"結果1", "結果2", "結果3"}) d.record(rec(6, b));
  importDoc(d);
  // Page 1 gets a confirmed audit with one record for each outcome, which makes it verified.
  BranchAuditDelta pass{transcriptURL(1), "t", "全分岐を画面切替で機械確認", {1, 2, 3}, {1, 2, 3}, "", {}};
  for (int n : {1, 2, 3}) {
    Record r;
    r.url = transcriptURL(1);
    r.branch = "結果" + std::to_string(n);
    r.jpLines = {"行"};
    pass.records.push_back(r);
  }
  ASSERT_FALSE(applyBranchAuditDelta(s->arc.get(), pass));

  auto items = branchCandidates(s->arc.get());
  // Pages 2, 3 and 5 have two valid numbers each and page 6 is not collected, which leaves 1 and
  // 4. Page 4 leads despite its five outcomes against three, because being unverified is compared
  // first.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].URL, transcriptURL(4));
  EXPECT_THAT(items[0].Outcomes.items(), ElementsAre(1, 2, 3, 4, 5));
  EXPECT_FALSE(items[0].VisualVerified);
  EXPECT_TRUE(items[0].Names.isNull());
  EXPECT_EQ(items[1].URL, transcriptURL(1));
  EXPECT_TRUE(items[1].VisualVerified);
  EXPECT_THAT(items[1].Names.items(), ElementsAre("花子"));
  EXPECT_EQ(items[1].Event, "話1");

  // These starts are refused before a task exists, so there is nothing to wait for.
  Error e = startBranchAudit(*s, transcriptURL(1));
  EXPECT_EQ(e.message(), "このURLはv0.2.2以降の画面切替による全分岐監査に合格済みです。再収集を防ぐため停止します");
  EXPECT_EQ(startBranchAudit(*s, transcriptURL(6)).message(), "初期本文が収集済みのURLを指定してください");
  EXPECT_EQ(startBranchAudit(*s, "https://elsewhere.example/jp/transcript/1").message(), "本文URLを正しく指定してください");
}

TEST_F(BranchAuditRunTest, AuditsEveryOutcomeAndSavesOneAudit) {
  importDoc(collectedPage("春の話"));
  // The script gives the initial text, the visible buttons, and then the text shown after each
  // outcome is selected.
  browser->pages[transcriptURL(1)] = {transcriptText({"はじめまして、よろしくね"}, {1, 2, 3}), {1, 2, 3},
                                      {{1, transcriptText({"一つ目の台詞です、はい"}, {1, 2, 3})},
                                       {2, transcriptText({"二つ目の台詞です、はい", "二つ目の続きです、はい"}, {1, 2, 3})},
                                       {3, transcriptText({"三つ目の台詞です、はい"}, {1, 2, 3})}}};
  // The trailing slash must not matter: the URL is made canonical before it is looked up, and the
  // history shows it without the slash.
  ASSERT_FALSE(startBranchAudit(*s, transcriptURL(1) + "/"));
  BranchState b = finish();
  EXPECT_EQ(b.Status, "全分岐を画面切替で機械確認");
  EXPECT_EQ(b.LastError, "");
  // Captured is sorted when the audit is saved, while the history below keeps the click order 2,
  // 3, 1.
  EXPECT_THAT(b.Captured.items(), ElementsAre(1, 2, 3));
  EXPECT_THAT(history(),
              ElementsAre("分岐監査開始：" + transcriptURL(1) + "／1ページ・既存本文は変更しません",
                          "表示ページ確認開始：" + transcriptURL(1),
                          "可視結果ボタン[1 2 3]を確認。結果を切り替えてJP本文を独立取得します",
                          "結果2を確認：JP 2行", "結果3を確認：JP 1行", "結果1を確認：JP 1行",
                          "全分岐を画面切替で機械確認：画面上の可視Outcome番号を全件操作し、それぞれ異なるJP本文を2回確認。"
                          "ゲーム本体との同一性・話者帰属は未監査。",
                          "分岐監査終了：全分岐を画面切替で機械確認"));
  auto lines = logLines(".branch.ndjson");
  // Three outcomes make one log line, because the audit is saved as a whole.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("\"event\":\"春の話\""));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("desktop-0.2.3"));
  EXPECT_EQ(browser->calls.back(), "close");
  EXPECT_TRUE(auditsForURL(s->arc.get(), transcriptURL(1)).size() == 1);
}

TEST_F(BranchAuditRunTest, StopDuringThePacingWaitSavesNothing) {
  importDoc(collectedPage());
  {
    std::unique_lock lock(s->mu);
    // Five seconds of the 20-second interval have passed, so just under 15 remain; the bound of 14
    // below allows for time spent in between. With lastRequest unset, pace would return without
    // waiting.
    s->lastRequest = currentTime() - std::chrono::seconds(5);
  }
  onPaceWait = [this](const Context& ctx) {
    // Takes the write lock from inside the wait, which works only because pace releases its read
    // lock first.
    stopBranchAudit(*s);
    return ctx.err();
  };
  ASSERT_FALSE(startBranchAudit(*s, transcriptURL(1)));
  BranchState b = finish();
  EXPECT_EQ(b.Status, "中止");
  EXPECT_EQ(b.LastError, "操作により停止");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_GE(waits[0].count(), 14);
  EXPECT_TRUE(logLines(".branch.ndjson").empty());
  // The visit ends at the pacing step, before a browser is opened.
  EXPECT_TRUE(browser->calls.empty()) << "no browser for a stopped audit";
}

TEST_F(BranchAuditRunTest, PagesWithoutNumbersOrWithOtherButtonsAreSavedUnclicked) {
  struct Case {
    std::vector<int> labels, buttons;
    std::string note;
  } cases[] = {
      {{}, {1, 2}, "初期表示に結果番号がありません。分岐なしとは確定しません。選択肢が隠されている可能性があります。"},
      {{1, 2}, {1}, "表示された結果番号[1 2]に対し、操作可能な可視ボタン[1]。安全のため切替操作しません。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    // Each case needs a fresh fixture; otherwise the second would find the first one's line in the
    // log and the count of 1 would fail.
    TearDown();
    SetUp();
    importDoc(collectedPage());
    browser->pages[transcriptURL(1)] = {transcriptText({"はじめまして、よろしくね"}, c.labels), c.buttons, {}};
    ASSERT_FALSE(startBranchAudit(*s, transcriptURL(1)));
    BranchState b = finish();
    EXPECT_EQ(b.Status, "分岐未検証");
    EXPECT_EQ(b.LastError, c.note);
    EXPECT_EQ(logLines(".branch.ndjson").size(), 1u);
    // rfind at position 0 finds only a prefix, so npos means that the call was not a selection.
    for (const auto& call : browser->calls) EXPECT_EQ(call.rfind("select", 0), std::string::npos);
  }
}

TEST_F(BranchAuditRunTest, ASaveNamesARefusedAuditApartFromAFailedWrite) {
  // Page 1 collected, page 2 only queued.
  importDoc(ArchiveDoc::pages(2, "t", /*numbered=*/false).completed(1).record(rec(1, "表示中")));
  struct Case {
    std::string name;
    BranchAuditDelta audit;
    bool logIsADirectory;
    std::string line;
  };
  const Case cases[] = {
      {"invalid", BranchAuditDelta{transcriptURL(1), "t", "", {}, {}, "n", {}}, false,
       "監査結果不正：分岐監査のURL・結果番号・状態が不正です"},
      {"page not collected", BranchAuditDelta{transcriptURL(2), "t", "分岐未検証", {}, {}, "n", {}}, false,
       "監査結果不正：初期本文の収集済みURLだけ分岐監査できます"},
      {"log not writable", BranchAuditDelta{transcriptURL(1), "t", "分岐未検証", {}, {}, "n", {}}, true,
       "分岐監査の追記保存失敗："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = folder + "/" + s->active + ".branch.ndjson";
    // A directory under the log's name makes opening it for writing fail. This case comes last,
    // since the others expect that path not to exist.
    if (c.logIsADirectory) std::filesystem::create_directory(log);
    saveBranchAudit(*s, c.audit);
    std::shared_lock lock(s->mu);
    EXPECT_EQ(s->branchRun.Status, "安全停止");
    EXPECT_THAT(history().back(), ::testing::StartsWith(c.line));
    // A failed save must leave the archive in memory unchanged as well as the log.
    EXPECT_TRUE(s->arc->AddedBranchAudits.empty());
    if (!c.logIsADirectory) {
      EXPECT_FALSE(std::filesystem::exists(log));
    }
  }
}

}  // namespace
}  // namespace tov
