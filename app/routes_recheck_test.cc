// The recheck routes: refusals and counts through the real server, and the
// three recheck modes in a real browser against the fixture site.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <shared_mutex>

#include "app/testing/real_studio.h"
#include "app/testing/studio_fixture.h"
#include "core/files.h"
#include "core/text.h"
#include "tests/support/browser_env.h"
#include "tests/support/fixture_pages.h"

namespace tov {
namespace {

using testing::errorBody;

using ::testing::HasSubstr;
using testing::Studio;
using testing::transcriptURL;
using testsupport::FixtureSite;

// The last argument is the same for all records, so they differ by page, branch and lines alone.
testing::Json record(int n, const std::string& branch, const std::vector<std::string>& lines) {
  return testing::extensionRecord(transcriptURL(n), branch, lines, "トレーナー");
}

// Pages 1..n queued and collected, with `records`.
std::string doc(int pages, const std::vector<testing::Json>& records) {
  // completed and records are both reset to empty arrays before they are filled, so the document
  // holds exactly pages 1 to n and the given records, whatever pages() had put there.
  testing::ArchiveDoc d = testing::ArchiveDoc::pages(pages, "話");
  d.set("completed", testing::arr());
  for (int i = 1; i <= pages; ++i) d.completed(i);
  d.set("records", testing::arr());
  for (const auto& r : records) d.record(r);
  return d.str();
}


// Part of the counts answer in both tests, which compare the whole body.
const std::string kNote = "旧方式での分岐記録を優先。見えない分岐は『なし』と断定しません。各URLはバッチでは一度だけ確認します。";

class RecheckRoutesTest : public testing::StudioTest {};

// Changes server state under the exclusive lock, since request handlers read it on other threads.
// The callback must not lock s.mu itself: a shared_mutex cannot be taken twice by one thread.
void locked(Server& s, const std::function<void()>& change) {
  std::unique_lock lock(s.mu);
  change();
}

// All rows share one studio and run in order, so a row depends on those before it: "no archive"
// must come before "import", and a row that sets Running is followed by one that clears it. No
// start in the table succeeds, so no run begins.
TEST_F(RecheckRoutesTest, RefusalsAnswerExactStatusesAndChangeNothing) {
  Studio studio(folder, "/usr/bin/chromium");
  EXPECT_EQ(studio.client().Get("/api/recheck/counts")->body,
            "{\"branchKnownChoices\":0,\"branchPending\":0,\"combinedPending\":0,\"completed\":0,\"note\":\"" + kNote +
                "\",\"textPending\":0}\n");
  // The message names both ranges, so one text serves for limit 0, limit 51 and interval 19, each
  // a single step outside its lower or upper bound.
  const std::string range = "再確認件数は1～50、間隔は20～3600秒です";
  // A status of 0 marks a step that just prepares the server and sends no request. The oversized
  // body is 9 + 4100 + 2 = 4111 bytes, a little over the 4096 allowed. In the last row the archive
  // has two completed pages, yet neither qualifies for the combined mode, because no recheck has
  // been made so far.
  struct Case {
    const char* name;
    std::function<void(Server&)> prepare;
    std::string body;
    int status;
    std::string want;  // a whole error message, or a prefix ending in ": "
  } cases[] = {
      {"no archive", nullptr, R"({"mode":"text","limit":1,"interval":20})", 409, "原典を取り込んでください"},
      {"import", [&](Server&) { ASSERT_EQ(studio.importDoc(doc(2, {record(1, "表示中", {"あいうえおかきくけこ"})}))->status, 200); },
       "", 0, ""},
      {"over 4096 bytes", nullptr, "{\"mode\":\"" + std::string(4100, 'a') + "\"}", 400, "http: request body too large"},
      {"not JSON", nullptr, "mode=text", 400, "JSON構文エラー: "},
      {"limit as text", nullptr, R"({"mode":"text","limit":"3","interval":20})", 400, "JSONの型が違います: "},
      {"other mode", nullptr, R"({"mode":"all","limit":1,"interval":20})", 409, "再確認モードが不正です"},
      {"no mode", nullptr, R"({"limit":1,"interval":20})", 409, "再確認モードが不正です"},
      {"limit 0", nullptr, R"({"mode":"text","limit":0,"interval":20})", 409, range},
      {"limit 51", nullptr, R"({"mode":"text","limit":51,"interval":20})", 409, range},
      {"interval 19", nullptr, R"({"mode":"text","limit":1,"interval":19})", 409, range},
      {"collection running", [](Server& s) { locked(s, [&] { s.run.Running = true; }); }, R"({"mode":"text","limit":1,"interval":20})", 409,
       "ほかの作業が実行中です"},
      {"collection ended", [](Server& s) { locked(s, [&] { s.run.Running = false; }); }, "", 0, ""},
      {"workflow running", [](Server& s) { locked(s, [&] { s.workflow.Running = true; }); }, R"({"mode":"text","limit":1,"interval":20})",
       409, "ほかの作業が実行中です"},
      {"workflow ended", [](Server& s) { locked(s, [&] { s.workflow.Running = false; }); }, "", 0, ""},
      {"nothing eligible", nullptr, R"({"mode":"combined","limit":1,"interval":20})", 409,
       "未再確認の対象URLはありません"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // prepare runs before the status is looked at, so that rows with status 0 still have their
    // effect.
    if (c.prepare) c.prepare(studio.server);
    if (c.status == 0) continue;
    auto res = studio.postJSON("/api/recheck/start", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // A wanted text ending in ": " is followed by detail from the JSON reader, which the test
    // leaves open; other messages must match as a whole body.
    if (endsWith(c.want, ": ")) {
      EXPECT_THAT(res->body, ::testing::StartsWith("{\"error\":\"" + c.want));
    } else {
      EXPECT_EQ(res->body, errorBody(c.want));
    }
  }
  // Stopping without a run is no error and gives the usual answer.
  auto stop = studio.postJSON("/api/recheck/stop", "");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->body, "{\"stopping\":true}\n");
  // Both completed pages are pending for text and branch, although page 1 alone has a record. The
  // refused starts left these counts untouched.
  EXPECT_EQ(studio.client().Get("/api/recheck/counts")->body,
            "{\"branchKnownChoices\":0,\"branchPending\":2,\"combinedPending\":0,\"completed\":2,\"note\":\"" + kNote +
                "\",\"textPending\":2}\n");
  // recheckDone is set by a start that goes through, so an empty one shows that none of the
  // refusals reached that point; the null History shows that none was recorded as a run.
  std::shared_lock lock(studio.server.mu);
  EXPECT_FALSE(studio.server.recheckDone.has_value());
  EXPECT_TRUE(studio.server.recheckRun.History.isNull());
}

// One studio, the fixture site and a real browser: a text recheck of a page
// that reads as saved and of one that changed, a branch recheck of a page
// with three outcomes, and a combined recheck of the changed page.
class RealRecheckTest : public testing::RealStudioTest {
 protected:
  // Starts a recheck, waits for its end and returns a copy of the final state, so the caller can
  // inspect it without the lock. The body must describe a start that is accepted, because the wait
  // relies on recheckDone having been set by the time the answer arrives.
  RecheckState recheck(Studio& studio, const std::string& body) {
    auto res = studio.postJSON("/api/recheck/start", body);
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    EXPECT_EQ(res->body, "{\"started\":true}\n");
    // Waits before taking the lock: a run that needed server.mu to finish could not end while this
    // thread held it.
    studio.server.recheckDone->wait();
    std::shared_lock lock(studio.server.mu);
    return studio.server.recheckRun;
  }
};

TEST_F(RealRecheckTest, TextBranchAndCombinedRechecks) {
  testsupport::TranscriptPage saved = testsupport::simplePage();
  testsupport::TranscriptPage changed = saved;
  // One changed line is the whole difference between pages 1 and 2. Both get savedLines as their
  // record below, so page 1 reads as saved and page 2 does not.
  changed.lines[1].jp = "夏の雨が静かに降った。";
  testsupport::TranscriptPage branching = testsupport::threeOutcomePage();
  site().setPage("/jp/transcript/1", testsupport::transcriptHTML(saved));
  site().setPage("/jp/transcript/2", testsupport::transcriptHTML(changed));
  site().setPage("/jp/transcript/3", testsupport::transcriptHTML(branching));
  std::vector<std::string> savedLines = {saved.lines[0].jp, saved.lines[1].jp};
  std::vector<testing::Json> records = {record(1, "表示中", savedLines), record(2, "表示中", savedLines),
                                        record(3, "表示中", {branching.lines[0].jp, branching.outcomes[0][0].jp})};
  // Besides its initial record, page 3 gets one record for each of 結果1 to 結果3. These are the
  // earlier outcomes that put it first in the branch recheck.
  for (int n = 1; n <= 3; ++n) records.push_back(record(3, "結果" + std::to_string(n), {branching.outcomes[n - 1][0].jp}));

  Studio studio(folder, browserPath());
  // Replaces the pause between pages, so the smallest allowed interval of 20 seconds costs no
  // time. Returning ctx.err() keeps a cancelled run visible to the caller.
  studio.server.paceWaitForTest = [](const Context& ctx, auto) { return ctx.err(); };
  ASSERT_EQ(studio.importDoc(doc(3, records))->status, 200);

  // With a limit of 2 the run takes pages 1 and 2 and leaves page 3 pending for text. One
  // difference in two pages is enough for the status that asks for a look.
  RecheckState text = recheck(studio, R"({"mode":"text","limit":2,"interval":20})");
  EXPECT_EQ(text.Status, "終了・要確認あり");
  EXPECT_EQ(text.Done, 2);
  EXPECT_EQ(text.Differences, 1);
  auto texts = studio.logLines(".recheck.ndjson");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_THAT(texts[0], HasSubstr("\"url\":\"" + transcriptURL(1) + "\",\"at\":"));
  EXPECT_THAT(texts[0], HasSubstr("\"status\":\"本文一致\""));
  // The second line belongs to page 2 and carries the observed record with the changed sentence,
  // so the difference can be studied later without loading the page again.
  EXPECT_THAT(texts[1], HasSubstr("\"status\":\"本文差分・要確認\""));
  EXPECT_THAT(texts[1], HasSubstr("\"observed\":{\"url\":\"" + transcriptURL(2) + "\""));
  EXPECT_THAT(texts[1], HasSubstr("夏の雨が静かに降った。"));
  std::string page2 = studio.client().Get(("/api/record?url=" + transcriptURL(2)).c_str())->body;
  EXPECT_THAT(page2, HasSubstr("\"textRechecks\":[{\"url\":\"" + transcriptURL(2) + "\""));

  // All three pages still lack a branch recheck, so the limit of 1 makes the choice of page
  // visible.
  RecheckState branch = recheck(studio, R"({"mode":"branch","limit":1,"interval":20})");
  EXPECT_EQ(branch.Status, "正常終了");
  EXPECT_EQ(branch.LastURL, transcriptURL(3)) << "the page with legacy outcomes goes first";
  auto branches = studio.logLines(".branch.ndjson");
  ASSERT_EQ(branches.size(), 1u);
  EXPECT_THAT(branches[0], HasSubstr("\"status\":\"全分岐を画面切替で機械確認\",\"expectedOutcomes\":[1,2,3],"
                                     "\"capturedOutcomes\":[1,2,3],\"note\":\"再確認バッチv0.2.5："));

  // Page 2 is the one page taken here, after its text recheck found a difference. It has no
  // outcome buttons, which counts as a branch review and also under NoControls.
  RecheckState combined = recheck(studio, R"({"mode":"combined","limit":1,"interval":20})");
  EXPECT_EQ(combined.Status, "終了・要確認あり");
  EXPECT_EQ(combined.LastURL, transcriptURL(2)) << "the page whose text differed";
  EXPECT_EQ(combined.TextReviewed, 1);
  EXPECT_EQ(combined.BranchReviewed, 1);
  EXPECT_EQ(combined.NoControls, 1);
  texts = studio.logLines(".recheck.ndjson");
  branches = studio.logLines(".branch.ndjson");
  // The combined recheck added one line to each log: text lines went from 2 to 3 and branch lines
  // from 1 to 2.
  ASSERT_EQ(texts.size(), 3u);
  ASSERT_EQ(branches.size(), 2u);
  EXPECT_THAT(texts[2], HasSubstr("\"status\":\"本文差分・要確認\""));
  EXPECT_THAT(texts[2], HasSubstr("\"parserVersion\":\"desktop-0.3.3-combined-choice\"}"));
  EXPECT_THAT(branches[1], HasSubstr("\"url\":\"" + transcriptURL(2) + "\""));
  EXPECT_THAT(branches[1], HasSubstr("\"note\":\"統合再確認v0.3.3：可視Outcomeが見つかりません。"));

  // Text is pending for page 3 alone, which had just a branch recheck. Two pages stay pending for
  // branches: page 1 was not looked at, and finding no controls on page 2 does not settle it. No
  // combined work is left once page 2 is done.
  EXPECT_EQ(studio.client().Get("/api/recheck/counts")->body,
            "{\"branchKnownChoices\":0,\"branchPending\":2,\"combinedPending\":0,\"completed\":3,\"note\":\"" + kNote +
                "\",\"textPending\":1}\n");
}

}  // namespace
}  // namespace tov
