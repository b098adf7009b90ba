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
#include "core/json_writer.h"
#include "core/urls.h"

namespace tov::librarytest {

inline std::string url(int n) { return sourceOrigin() + "/jp/transcript/" + std::to_string(n); }
inline std::string sourcePage(const std::string& path) { return sourceOrigin() + path; }

// A record of `page`; a line "<speaker>=<text>" is an utterance with that
// speaker, a plain line one without speaker. `utterances` false leaves them out.
inline Record rec(int page, const std::string& branch, const std::vector<std::string>& lines, bool utterances = true) {
  Record r;
  r.url = url(page);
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
  JsonWriter w;
  w.beginObject().key("queue").beginArray();
  for (const Page& p : pages) toJson(w, Item{p.title, url(p.n)});
  w.endArray().key("completed").beginArray();
  for (const Page& p : pages) {
    if (p.saved) w.string(url(p.n));
  }
  w.endArray().key("records").beginArray();
  for (const Record& r : records) toJson(w, r);
  w.endArray().key("characters").beginArray();
  for (const Page& p : pages) {
    if (!p.owner.empty()) w.beginObject().field("key", "k" + std::to_string(p.n)).field("name", p.owner).endObject();
  }
  w.endArray().key("eventOwners").beginObject();
  for (const Page& p : pages) {
    if (!p.owner.empty()) w.key(url(p.n)).beginArray().string("k" + std::to_string(p.n)).endArray();
  }
  w.endObject().key("sourceEvents").beginObject();
  for (const Page& p : pages) {
    if (p.sources.empty()) continue;
    w.key(url(p.n)).beginArray();
    for (const std::string& s : p.sources) w.string(s);
    w.endArray();
  }
  w.endObject().endObject();
  auto arc = loadArchive(std::make_shared<const Bytes>(w.str()));
  EXPECT_TRUE(arc.ok()) << arc.error().message();
  return arc.ok() ? *arc : nullptr;
}

inline BranchAuditDelta branchAudit(int page, const std::string& status, std::vector<Record> records = {}) {
  BranchAuditDelta a;
  a.url = url(page);
  a.at = "2024-05-02T10:00:00Z";
  a.status = status;
  a.note = "n";
  for (Record& r : records) a.records.push_back(std::move(r));
  return a;
}

}  // namespace tov::librarytest
