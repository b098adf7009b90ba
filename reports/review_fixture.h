// Small archives for the review report tests: records with typed lines and a
// loaded document whose audit lists the tests extend in place.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/load_archive.h"
#include "archive/testing/archive_doc.h"

namespace tov::reviewtest {

using testing::transcriptURL;

// A line "<type>:<text>" is an utterance of that type; a plain line has the
// type "dialogue". `typed` false leaves one utterance fewer than lines, so
// no line has a known type.
inline Record rec(int page, const std::string& branch, const std::vector<std::string>& lines, bool typed = true) {
  Record r;
  r.url = transcriptURL(page);
  r.event = "話" + std::to_string(page);
  r.branch = branch;
  r.parseVersion = "ext-1";
  for (const std::string& l : lines) {
    size_t colon = l.find(':');
    std::string type = colon == std::string::npos ? "dialogue" : l.substr(0, colon);
    std::string text = colon == std::string::npos ? l : l.substr(colon + 1);
    r.jpLines.push_back(text);
    r.utterances.push_back({type, std::nullopt, text, "c"});
  }
  r.jpLines.markSet();
  r.utterances.markSet();
  if (!typed && !r.utterances.empty()) r.utterances.items().pop_back();
  return r;
}

inline BranchAuditDelta branchAudit(int page, const std::string& at, const std::string& status,
                                    std::vector<Record> records = {}) {
  BranchAuditDelta a;
  a.url = transcriptURL(page) + "/";
  a.at = at;
  a.status = status;
  a.note = "n";
  for (Record& r : records) a.records.push_back(std::move(r));
  return a;
}

inline TextRecheckAudit textAudit(int page, const std::string& at, const std::string& status,
                                  std::optional<Record> observed) {
  TextRecheckAudit a;
  a.url = transcriptURL(page);
  a.at = at;
  a.status = status;
  a.observed = std::move(observed);
  return a;
}

// A document of pages 1..pages, queued (page n titled "題n") unless listed
// in `unqueued`, all collected, holding `records`.
inline std::shared_ptr<Archive> archiveOf(int pages, const std::vector<Record>& records,
                                          const std::vector<int>& unqueued = {}) {
  testing::ArchiveDoc doc = testing::ArchiveDoc::empty();
  for (int i = 1; i <= pages; ++i) {
    if (std::find(unqueued.begin(), unqueued.end(), i) == unqueued.end()) doc.queue(i, "題" + std::to_string(i));
  }
  for (int i = 1; i <= pages; ++i) doc.completed(i);
  for (const Record& r : records) doc.record(r);
  auto loaded = loadArchive(std::make_shared<const Bytes>(doc.str()));
  EXPECT_TRUE(loaded.ok()) << loaded.error().message();
  return loaded.ok() ? *loaded : nullptr;
}

}  // namespace tov::reviewtest
