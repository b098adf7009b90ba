// Small loaded archives for the library and quality report tests: a document
// of queued pages with their titles, collection state, records, owners and
// linking source pages.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/load_archive.h"
#include "archive/testing/archive_doc.h"

namespace tov::librarytest {

using testing::transcriptURL;

// A record of `page`; a line "<speaker>=<text>" is an utterance with that
// speaker, a plain line one without speaker. `utterances` false leaves them out.
inline Record rec(int page, const std::string& branch, const std::vector<std::string>& lines, bool utterances = true) {
  Record r;
  r.url = transcriptURL(page);
  r.event = "話" + std::to_string(page);
  r.branch = branch;
  r.capturedAt = "2024-05-01T10:00:00Z";
  r.parseVersion = "ext-1";
  for (const std::string& l : lines) {
    size_t eq = l.find('=');
    std::optional<std::string> speaker;
    std::string text = l;
    if (eq != std::string::npos) {
      speaker = l.substr(0, eq);
      text = l.substr(eq + 1);
    }
    r.jpLines.push_back(text);
    if (utterances) r.utterances.push_back({"dialogue", speaker, text, "c"});
  }
  r.jpLines.markSet();
  r.utterances.markSet();
  return r;
}

struct Page {
  int n = 0;
  std::string title;
  bool saved = true;
  std::vector<std::string> sources;  // linking source pages
  std::string owner;                 // a character name, or none
};

// The document of `pages` holding `records`, loaded.
inline std::shared_ptr<Archive> archiveOf(const std::vector<Page>& pages, const std::vector<Record>& records) {
  testing::ArchiveDoc doc;
  doc.set("queue", testing::arr());
  for (const Page& p : pages) doc.queue(p.n, p.title);
  doc.set("completed", testing::arr());
  for (const Page& p : pages) {
    if (p.saved) doc.completed(p.n);
  }
  doc.set("records", testing::arr());
  for (const Record& r : records) doc.record(r);
  doc.set("characters", testing::arr());
  for (const Page& p : pages) {
    if (!p.owner.empty()) doc.character("k" + std::to_string(p.n), p.owner);
  }
  doc.set("eventOwners", testing::obj());
  for (const Page& p : pages) {
    if (!p.owner.empty()) doc.owners(transcriptURL(p.n), {"k" + std::to_string(p.n)});
  }
  doc.set("sourceEvents", testing::obj());
  for (const Page& p : pages) {
    if (!p.sources.empty()) doc.sourceEvents(transcriptURL(p.n), p.sources);
  }
  auto arc = loadArchive(std::make_shared<const Bytes>(doc.str()));
  EXPECT_TRUE(arc.ok()) << arc.error().message();
  return arc.ok() ? *arc : nullptr;
}

inline BranchAuditDelta branchAudit(int page, const std::string& status, std::vector<Record> records = {}) {
  BranchAuditDelta a;
  a.url = transcriptURL(page);
  a.at = "2024-05-02T10:00:00Z";
  a.status = status;
  a.note = "n";
  for (Record& r : records) a.records.push_back(std::move(r));
  return a;
}

}  // namespace tov::librarytest
