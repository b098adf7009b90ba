// Archive documents and log lines for tests, written with the program's
// JSON writer. A document is an object whose root members keep the order in
// which they were first touched; the helpers fill the members every test
// needs, and `set` / `add` / `put` reach any other member. An overlay file
// (<active>.metadata.json) has the same shape: an ArchiveDoc holding only
// overlay keys.
//
//   std::string doc = ArchiveDoc::empty()  // queue, completed, records: []
//                         .queue(1, "one").queue(2, "two")
//                         .completed(1)
//                         .record(someRecord)
//                         .character("k", "花子").owners(transcriptURL(1), {"k"})
//                         .set("settings", obj({{"keep", true}}))
//                         .str();
#pragma once

#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/testing/test_json.h"
#include "archive/testing/test_urls.h"

namespace tov::testing {

// The rows of the document's lists, for documents and overlay values alike:
// a queue Item {title, url}, a character row {key, name}, a source page
// {url, title, type}.
Json item(const std::string& title, const std::string& url);
Json characterRow(const std::string& key, const std::string& name);
Json sourcePageRow(const std::string& url, const std::string& title, const std::string& type);

// A record as another writer (the companion extension) leaves it: url,
// branch, parseVersion "ext-1", jpLines, and one dialogue utterance of
// `speaker` (confidence "c") per line.
Json extensionRecord(const std::string& url, const std::string& branch, const std::vector<std::string>& lines,
                     const std::string& speaker);

class ArchiveDoc {
 public:
  ArchiveDoc() : root_(Json::object()) {}
  // The three members the loader requires, as empty lists.
  static ArchiveDoc empty();
  // Only the queue: pages 1..`pages` titled `<titlePrefix><n>` (the bare
  // prefix when `numbered` is false).
  static ArchiveDoc pages(int pages, const std::string& titlePrefix = "p", bool numbered = true);

  // "queue": one Item.
  ArchiveDoc& queue(int page, const std::string& title) { return queue(title, transcriptURL(page)); }
  ArchiveDoc& queue(const std::string& title, const std::string& url);
  // "completed": one URL.
  ArchiveDoc& completed(int page) { return completed(transcriptURL(page)); }
  ArchiveDoc& completed(const std::string& url) { return add("completed", url); }
  // "records": a record in the program's own form, or any object (a partial
  // or odd record as another writer left it).
  ArchiveDoc& record(const Record& r) { return add("records", written(r)); }
  ArchiveDoc& record(Json r) { return add("records", std::move(r)); }
  // "characters": a registry row {key, name} (plus any further members).
  ArchiveDoc& character(const std::string& key, const std::string& name, Json more = Json::object());
  // "eventOwners" / "sourceEvents": the list of one transcript URL.
  ArchiveDoc& owners(const std::string& url, const std::vector<std::string>& keys) {
    return put("eventOwners", url, keys);
  }
  ArchiveDoc& sourceEvents(const std::string& url, const std::vector<std::string>& sources) {
    return put("sourceEvents", url, sources);
  }
  // "sourceQueue": a registered source page {url, title, type}.
  ArchiveDoc& sourcePage(const std::string& url, const std::string& title, const std::string& type);
  // "sourceScans": the scan entry of a source page.
  ArchiveDoc& sourceScan(const std::string& url, Json entry) { return put("sourceScans", url, std::move(entry)); }
  // "branchAudits" / "textRechecks": audits folded into the document.
  ArchiveDoc& branchAudit(const BranchAuditDelta& a) { return add("branchAudits", written(a)); }
  ArchiveDoc& textRecheck(const TextRecheckAudit& a) { return add("textRechecks", written(a)); }

  // Any root member: replaced in place, else added last.
  ArchiveDoc& set(const std::string& key, Json value);
  // Appends to the list member `key` (made empty first when missing).
  ArchiveDoc& add(const std::string& key, Json item);
  // Sets `name` in the object member `key` (made empty first when missing).
  ArchiveDoc& put(const std::string& key, const std::string& name, Json value);

  std::string str(bool indent = false) const { return root_.str(indent); }

 private:
  Json root_;
};

// The catalog (active.json) naming `active`.
std::string catalogText(const std::string& active);

// One line (with its line end) of each log beside the snapshot: the
// collected pages (<active>.ndjson), the branch audits (.branch.ndjson) and
// the text rechecks (.recheck.ndjson).
std::string deltaLine(const std::string& url, const List<Record>& records, const std::string& at);
std::string branchAuditLine(const BranchAuditDelta& a);
std::string textRecheckLine(const TextRecheckAudit& a);

}  // namespace tov::testing
