// The operator UI keeps its own copies of the status texts it compares
// (ui/shell/server-texts.js); a changed word on either side would silently
// change a tone, a button or a filter there.
#include "archive/status_texts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tov {
namespace {

// The string literals of each `export const NAME = …;` of the UI's file.
std::map<std::string, std::vector<std::string>> uiTexts() {
  std::ifstream in(std::string(TOV_UI_SOURCE_DIR) + "/shell/server-texts.js");
  std::stringstream all;
  all << in.rdbuf();
  std::string js = all.str();
  std::map<std::string, std::vector<std::string>> out;
  const std::string marker = "export const ";
  for (size_t at = js.find(marker); at != std::string::npos; at = js.find(marker, at + 1)) {
    size_t nameEnd = js.find(' ', at + marker.size());
    std::string name = js.substr(at + marker.size(), nameEnd - at - marker.size());
    size_t end = js.find(";\n", nameEnd);
    std::vector<std::string>& texts = out[name];
    for (size_t q = js.find('"', nameEnd); q < end; q = js.find('"', q + 1)) {
      size_t close = js.find('"', q + 1);
      texts.push_back(js.substr(q + 1, close - q - 1));
      q = close;
    }
  }
  return out;
}

TEST(StatusTextsTest, TheUICopiesEqualTheServerTexts) {
  auto ui = uiTexts();
  ASSERT_FALSE(ui.empty()) << "ui/shell/server-texts.js not read";
  struct Case {
    std::string uiName;
    std::string_view server;
  };
  for (const Case& c : std::vector<Case>{
           {"COLLECTING", kCollectionRunning},
           {"FINISHED", kStatusFinished},
           {"COLLECTED_BRANCHES_TO_REVIEW", kCollectionFinishedWithReview},
           {"RECHECKED_TO_REVIEW", kRecheckFinishedWithReview},
           {"ALL_BRANCHES_CAPTURED", kAllBranchesConfirmed},
           {"WORKFLOW_DONE", kWorkflowStageDone},
           {"SAFETY_STOP", kStatusSafeStop},
       }) {
    SCOPED_TRACE(c.uiName);
    ASSERT_EQ(ui[c.uiName].size(), 1u);
    EXPECT_EQ(ui[c.uiName][0], c.server);
  }
  // Word lists: the server's text must be found by the UI's test.
  auto listed = [&](const std::string& uiName, std::string_view server) {
    for (const std::string& word : ui[uiName]) {
      if (server.find(word) != std::string_view::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(listed("STOPPED_WORDS", kStatusStopped));
  EXPECT_TRUE(listed("ZERO_CONTROL_WORDS", kNoVisibleBranches));
  EXPECT_TRUE(listed("FAILURE_WORDS", kNoVisibleBranches));
}

}  // namespace
}  // namespace tov
