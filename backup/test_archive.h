// Test helpers for the backup module: pages, records, audits and a data
// folder holding an imported document.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>

#include "archive/audit_log.h"
#include "archive/delta_log.h"
#include "archive/store.h"
#include "archive/testing/archive_doc.h"
#include "core/clock.h"
#include "core/files.h"

namespace tov::testing {

inline Record record(int page, const std::string& branch = std::string(kBranchInitial),
                     const std::string& line = "こんにちは") {
  Record r;
  r.url = transcriptURL(page);
  r.event = "page " + std::to_string(page);
  r.jpLines = {line};
  r.utterances = {Utterance{"dialogue", std::string("ミナモ"), line, "speaker-row"}};
  r.branch = branch;
  r.capturedAt = "2024-05-01T10:00:00Z";
  r.branchCoverage = obj({{"status", "x"}}).str();
  r.parseVersion = "desktop-test";
  return r;
}

inline BranchAuditDelta branchAudit(int page, List<int> expected, List<int> captured, List<Record> records) {
  BranchAuditDelta a;
  a.url = transcriptURL(page);
  a.at = "2024-05-02T10:00:00Z";
  a.status = "一部分岐のみ取得";
  a.expectedOutcomes = std::move(expected);
  a.capturedOutcomes = std::move(captured);
  a.note = "note";
  a.records = std::move(records);
  return a;
}

inline TextRecheckAudit textRecheck(int page) {
  TextRecheckAudit a;
  a.url = transcriptURL(page);
  a.at = "2024-05-03T10:00:00Z";
  a.status = "本文差分・要確認";
  a.originalHash = "a";
  a.observedHash = "b";
  a.originalLines = 1;
  a.observedLines = 1;
  a.note = "differs";
  a.observed = record(page, std::string(kBranchInitial), "こんばんは");
  a.parserVersion = "desktop-0.2.6-choice";
  return a;
}

// A document of pages 1..`pages` (queue items titled "p<n>") followed by
// the given members in key order, e.g. {"completed", arr({transcriptURL(3)})};
// "completed" and "records" are empty lists unless given.
inline std::string document(int pages, const std::map<std::string, Json>& members = {}) {
  ArchiveDoc doc;
  doc.set("queue", arr());
  for (int n = 1; n <= pages; ++n) doc.queue(n, "p" + std::to_string(n));
  std::map<std::string, Json> all = {{"completed", arr()}, {"records", arr()}};
  for (const auto& [k, v] : members) all.insert_or_assign(k, v);
  for (const auto& [k, v] : all) doc.set(k, v);
  return doc.str();
}

inline Json compactRecord(int page, const std::string& branch, const std::string& parseVersion = "ext-1") {
  Record r = record(page, branch);
  r.parseVersion = parseVersion;
  return written(r);
}

// A fresh data folder, removed afterwards.
class DataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = makeUniqueFolder(systemTempDir(), "tov-backup-").value();
  }
  void TearDown() override {
    setClockForTest(nullptr);
    std::filesystem::remove_all(folder);
  }

  // Imports `doc` into `into` (default: this folder) and returns the result.
  ImportResult import(const std::string& doc, const std::string& into = "") {
    auto r = importBytes(into.empty() ? folder : into, "archive.json", std::make_shared<const Bytes>(doc));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return std::move(r).value();
  }

  // Collects `page` into the archive and its log, as a collection run does.
  void collect(Archive& arc, const std::string& active, int page) {
    List<Record> records{record(page)};
    ASSERT_TRUE(appendDelta(folder, active, transcriptURL(page), records, "2024-05-01T10:00:00Z").ok());
    ASSERT_TRUE(applyDelta(arc, transcriptURL(page), records, "2024-05-01T10:00:00Z").ok());
  }

  std::string folder;
};

}  // namespace tov::testing
