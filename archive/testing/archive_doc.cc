/*
 * Makes archive JSON and log lines for tests. The row helpers build single Json values, and the
 * ArchiveDoc methods place them in one root object through set, add and put, which return the
 * document so that calls chain. Root members are written in the order they were first touched, so
 * the order of calls shapes the text. Records, audits and deltas go through written, which gives
 * them the form of the program's own toJson.
 */
#include "archive/testing/archive_doc.h"

namespace tov::testing {

Json item(const std::string& title, const std::string& url) { return written(Item{title, url}); }

Json characterRow(const std::string& key, const std::string& name) { return obj({{"key", key}, {"name", name}}); }

Json sourcePageRow(const std::string& url, const std::string& title, const std::string& type) {
  return obj({{"url", url}, {"title", title}, {"type", type}});
}

Json extensionRecord(const std::string& url, const std::string& branch, const std::vector<std::string>& lines,
                     const std::string& speaker) {
  Json utterances = arr();
  for (const std::string& line : lines) utterances.push(written(Utterance{"dialogue", speaker, line, "c"}));
  return obj(
      {{"url", url}, {"branch", branch}, {"parseVersion", "ext-1"}, {"jpLines", lines}, {"utterances", utterances}});
}

ArchiveDoc ArchiveDoc::empty() {
  ArchiveDoc d;
  d.set("queue", arr()).set("completed", arr()).set("records", arr());
  return d;
}

ArchiveDoc ArchiveDoc::pages(int pages, const std::string& titlePrefix, bool numbered) {
  ArchiveDoc d;
  d.set("queue", arr());
  // With numbered, pages(2, "p") gives the titles p1 and p2; without it both are p, and the urls
  // still differ.
  for (int n = 1; n <= pages; ++n) d.queue(n, numbered ? titlePrefix + std::to_string(n) : titlePrefix);
  return d;
}

ArchiveDoc& ArchiveDoc::queue(const std::string& title, const std::string& url) {
  return add("queue", item(title, url));
}

ArchiveDoc& ArchiveDoc::character(const std::string& key, const std::string& name, Json more) {
  Json row = characterRow(key, name);
  // A further member named key or name replaces that value in its place and adds no second one.
  for (const auto& [k, v] : more.members()) row.set(k, v);  // after key and name, in their order
  return add("characters", std::move(row));
}

ArchiveDoc& ArchiveDoc::sourcePage(const std::string& url, const std::string& title, const std::string& type) {
  return add("sourceQueue", sourcePageRow(url, title, type));
}

ArchiveDoc& ArchiveDoc::set(const std::string& key, Json value) {
  root_.set(key, std::move(value));
  return *this;
}

ArchiveDoc& ArchiveDoc::add(const std::string& key, Json item) {
  // member hands back a reference into root_, so the push lands in the document itself. A member
  // that is not an array loses its value, since push first turns it into an empty one.
  root_.member(key, arr()).push(std::move(item));
  return *this;
}

ArchiveDoc& ArchiveDoc::put(const std::string& key, const std::string& name, Json value) {
  // Putting the same name twice keeps its first position and the last value.
  root_.member(key, obj()).set(name, std::move(value));
  return *this;
}

std::string catalogText(const std::string& active) { return obj({{"active", active}}).str(); }

std::string deltaLine(const std::string& url, const List<Record>& records, const std::string& at) {
  return written(Delta{url, records, at}).str() + "\n";
}

std::string branchAuditLine(const BranchAuditDelta& a) { return written(a).str() + "\n"; }

std::string textRecheckLine(const TextRecheckAudit& a) { return written(a).str() + "\n"; }

}  // namespace tov::testing
