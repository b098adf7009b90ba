// A generated archive for the tests of the review caches: pages with every
// kind of audit history the recheck rules and the difference profiles tell
// apart (legacy branch records, verified audits that miss legacy lines,
// batch and combined marks, text rechecks of both parsers), some pages
// queued twice, some not collected; and the observations that can follow
// (collected pages, branch audits, text rechecks), drawn from a seed.
#pragma once

#include <functional>
#include <random>
#include <string>

#include "archive/archive.h"

namespace tov::testing {

class ReviewArchive {
 public:
  // Pages 1..pages; the same seed gives the same document and changes.
  explicit ReviewArchive(int pages, unsigned seed = 1);

  // The document.
  std::string doc();
  // Observations the archive takes: one collected page (a queued page not
  // collected yet), then branch audits and text rechecks of collected pages.
  // Each applies one to `arc` and fails the test when the archive refuses it.
  void collectOne(Archive& arc);
  void branchAuditOne(Archive& arc);
  void textRecheckOne(Archive& arc);

  // Loads the document and makes every kind of change an archive meets,
  // calling check(archive, what) after each: the import; a collected page; a
  // branch audit; a text recheck; several at once; an overlay edit that
  // queues a page and registers a person (a new archive) and observations
  // after it; a document replacing the archive (an import or a merge); and
  // no archive at all.
  void walkChanges(const std::function<void(const Archive*, const std::string& what)>& check);

 private:
  int pages_;
  std::mt19937 rng_;
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  BranchAuditDelta randomBranchAudit(int page, const std::string& at);
  TextRecheckAudit randomTextRecheck(int page, const std::string& at);
  int stamp_ = 0;
};

}  // namespace tov::testing
