/*
 * Exercises the branch audit rules and the JSON form of an audit. The first test runs a table of
 * audits through validateBranchDelta and compares messages, and the second writes an audit with
 * empty lists and reads it back. Both build on the same page URL, which the helpers supply.
 */
#include "archive/branch_audit.h"

#include <gtest/gtest.h>

#include "archive/testing/test_urls.h"

namespace tov {
namespace {

std::string url() { return testing::transcriptURL(7); }

// Gives the record one JP line, because validation refuses a record without any before it looks at
// the branch name. Passing another URL tests how the record's page is matched.
Record branchRecord(const std::string& branch, const std::string& u = url()) {
  Record r;
  r.url = u;
  r.branch = branch;
  r.jpLines = {"あいうえお"};
  return r;
}

TEST(BranchAuditTest, ValidationRulesInOrder) {
  struct Case {
    const char* name;
    BranchAuditDelta audit;
    // The expected message, empty for a valid audit. Each failing case must get past the checks
    // before the one it aims at. "repeat record" has two records for two captured outcomes, so it
    // passes the count check and fails only when 結果1 comes up a second time.
    std::string want;
  } cases[] = {
      {"no outcomes", {url(), "t", "可視分岐0件・未検証", {}, {}, "", {}}, ""},
      {"captured out of order", {url(), "t", "s", {1, 2, 3}, {3, 1}, "", {branchRecord("結果3"), branchRecord("結果1")}}, ""},
      {"bare number branch", {url(), "t", "s", {2}, {2}, "", {branchRecord("2")}}, ""},
      {"zero-padded branch", {url(), "t", "s", {1}, {1}, "", {branchRecord("結果0000000001")}}, ""},
      {"ten-digit branch", {url(), "t", "s", {1}, {1}, "", {branchRecord("結果1000000001")}},
       "結果番号とレコードが一致しません"},
      {"slash differs", {url(), "t", "s", {2}, {2}, "", {branchRecord("結果2", url() + "/")}}, ""},
      {"repeat record", {url(), "t", "s", {1, 2, 3}, {3, 1}, "", {branchRecord("結果1"), branchRecord("結果1")}},
       "結果番号とレコードが一致しません"},
      {"outcome 13", {url(), "t", "s", {1, 13}, {}, "", {}}, "分岐監査のURL・結果番号・状態が不正です"},
      {"13 entries", {url(), "t", "s", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 12}, {}, "", {}},
       "分岐監査のURL・結果番号・状態が不正です"},
      {"empty status", {url(), "t", "", {}, {}, "", {}}, "分岐監査のURL・結果番号・状態が不正です"},
      {"captured repeat", {url(), "t", "s", {1}, {1, 1}, "", {}}, "分岐監査のURL・結果番号・状態が不正です"},
      {"not expected", {url(), "t", "s", {1}, {2}, "", {branchRecord("結果2")}},
       "存在しない分岐番号が収集済みとして登録されています"},
      {"record count", {url(), "t", "s", {1}, {1}, "", {}}, "取得結果数とJPレコード数が一致しません"},
      {"foreign record", {url(), "t", "s", {1}, {1}, "", {branchRecord("結果1", url() + "9")}},
       "分岐レコードのURLまたはJP本文が不正"},
      {"all claimed, one captured", {url(), "t", "全分岐を画面切替で機械確認", {1, 2}, {1}, "", {branchRecord("結果1")}},
       "結果未取得なのに全分岐成功扱いされています"},
      {"all claimed, none expected", {url(), "t", "全分岐を画面切替で機械確認", {}, {}, "", {}},
       "結果未取得なのに全分岐成功扱いされています"},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure, since the loop reports the same source line for each case.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validateBranchDelta(c.audit).message(), c.want);
  }
}

TEST(BranchAuditTest, AbsentListsAreWrittenAsNullAndRecordsOmitted) {
  BranchAuditDelta a{url(), "t", "可視分岐0件・未検証", {}, {}, "n", {}};
  JsonWriter w;
  toJson(w, a);
  EXPECT_EQ(w.str(), "{\"url\":\"" + url() +
                         "\",\"at\":\"t\",\"status\":\"可視分岐0件・未検証\",\"expectedOutcomes\":null,"
                         "\"capturedOutcomes\":null,\"note\":\"n\"}");
  BranchAuditDelta back;
  // Asserts rather than expects, so a failed decode ends the test before the comparison. Equality
  // then shows that null lists and the omitted records come back as they were.
  ASSERT_TRUE(json::decodeRaw(w.str(), &back).ok());
  EXPECT_EQ(back, a);
}

}  // namespace
}  // namespace tov
