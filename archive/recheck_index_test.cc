/*
 * Runs the index and the plain walks on the same generated archive and demands equal answers at
 * each state walkChanges passes through. A second test measures the plain walks alone, to show
 * that the generated data is varied enough for that agreement to mean something.
 */
#include "archive/recheck_index.h"

#include <gtest/gtest.h>

#include <set>

#include "archive/testing/review_archive.h"

namespace tov {
namespace {

std::string json(const RecheckCounts& c) {
  JsonWriter w;
  toJson(w, c);
  return w.take();
}

// The index answers what the plain walks answer, after every kind of change.
TEST(RecheckIndexTest, AnswersAsThePlainWalkAfterEveryChange) {
  testing::ReviewArchive generated(120, 5);
  int checks = 0;
  generated.walkChanges([&](const Archive* arc, const std::string& what) {
    SCOPED_TRACE(what);
    // Counted before the assertions, because a failing ASSERT returns from this lambda and would
    // otherwise lower the count too.
    ++checks;
    // "Branch" differs from "branch" only in case; the index must treat it just as the plain walk
    // does.
    for (const char* mode : {"branch", "text", "combined", "Branch"}) {
      for (size_t limit : {size_t{1}, size_t{25}, SIZE_MAX}) {
        SCOPED_TRACE(std::string(mode) + " limit " + std::to_string(limit));
        EligibleList want = recheckCandidates(arc, mode, limit);
        EligibleList got = indexedCandidates(arc, mode, limit);
        EXPECT_EQ(got.total, want.total);
        // ASSERT rather than EXPECT, since the loop below indexes got.pages by the length of
        // want.pages.
        ASSERT_EQ(got.pages.size(), want.pages.size());
        for (size_t i = 0; i < want.pages.size(); ++i) {
          EXPECT_EQ(got.pages[i].item.title, want.pages[i].item.title) << i;
          EXPECT_EQ(got.pages[i].item.url, want.pages[i].item.url) << i;
          EXPECT_EQ(got.pages[i].candidate, want.pages[i].candidate) << i;
        }
      }
      std::vector<Item> items = indexedEligible(arc, mode, 3), plain = recheckEligible(arc, mode, 3);
      ASSERT_EQ(items.size(), plain.size());
      for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].url, plain[i].url);
    }
    EXPECT_EQ(json(indexedCounts(arc)), json(recheckCounts(arc)));
    EXPECT_EQ(indexedCoverage(arc), savedCoverage(arc));
  });
  EXPECT_EQ(checks, 27);
}

// The generated archive reaches every rule: each mode lists pages at several
// scores, and some pages have more than one legacy outcome.
TEST(RecheckIndexTest, GeneratedArchiveCoversTheRules) {
  testing::ReviewArchive generated(120, 5);
  generated.walkChanges([&](const Archive* arc, const std::string& what) {
    // Must equal the label walkChanges gives this state, as the expectations below run only on a
    // match.
    if (what != "several observations at once") return;
    for (const char* mode : {"branch", "text", "combined"}) {
      std::set<int> scores;
      for (const EligiblePage& p : recheckCandidates(arc, mode).pages) scores.insert(p.candidate.Score);
      EXPECT_GE(scores.size(), 2u) << mode;
    }
    EXPECT_GT(recheckCounts(arc).branchKnownChoices, 0);
    CoverageCounts coverage = savedCoverage(arc);
    int classes = 0;
    // Each class with at least one URL adds 1, so counts of 3, 0 and 7 add 2.
    for (const auto& [status, n] : coverage) classes += n > 0;
    EXPECT_GE(classes, 5);
  });
}

}  // namespace
}  // namespace tov
