/*
 * Compares two archives field by field with gtest checks, so one call can report several differing
 * fields. Raw JSON members pass through compacted first, so that spacing and string spelling do
 * not count as differences. Lists compared element by element have their sizes asserted
 * beforehand; a mismatch there ends the comparison, and the fields after it are not looked at.
 */
#include "archive/testing/same_archive.h"

#include <gtest/gtest.h>

#include "core/json_writer.h"

namespace tov::testing {

std::map<std::string, std::string> compacted(const json::RawMap& m) {
  std::map<std::string, std::string> out;
  // out[k] makes an empty string for the writer to append to. The values [1, 2] and [1,2] both end
  // up as [1,2].
  for (const auto& [k, v] : m) appendRawJson(out[k], v, /*indent=*/false, 0);
  return out;
}

void expectSameArchive(const Archive& a, const Archive& b, bool reloaded) {
  // A reload excuses the name alone; SourceSHA must still agree.
  if (!reloaded) {
    EXPECT_EQ(a.SourceName, b.SourceName);
  }
  EXPECT_EQ(a.SourceSHA, b.SourceSHA);
  EXPECT_EQ(compacted(a.Root), compacted(b.Root));
  EXPECT_EQ(compacted(a.Overlay), compacted(b.Overlay));
  // The loop indexes b by the positions of a: with 3 rows against 2, b.Queue[2] would read past
  // the end.
  ASSERT_EQ(a.Queue.size(), b.Queue.size());
  for (size_t i = 0; i < a.Queue.size(); ++i) {
    EXPECT_EQ(a.Queue[i].title, b.Queue[i].title);
    EXPECT_EQ(a.Queue[i].url, b.Queue[i].url);
  }
  EXPECT_EQ(a.Completed, b.Completed);
  EXPECT_EQ(a.CompletedEntries, b.CompletedEntries);
  ASSERT_EQ(a.Entries.size(), b.Entries.size());
  for (size_t i = 0; i < a.Entries.size(); ++i) {
    EXPECT_EQ(a.Entries[i].url, b.Entries[i].url);
    EXPECT_EQ(a.Entries[i].title, b.Entries[i].title);
    EXPECT_EQ(a.Entries[i].name, b.Entries[i].name);
    EXPECT_EQ(a.Entries[i].saved, b.Entries[i].saved);
  }
  EXPECT_EQ(a.EntryIndex, b.EntryIndex);
  EXPECT_EQ(a.Records, b.Records);
  EXPECT_EQ(a.RecordURLs, b.RecordURLs);
  EXPECT_EQ(a.DeltaRecords, b.DeltaRecords);
  EXPECT_EQ(a.BranchRecords, b.BranchRecords);
  EXPECT_EQ(a.BranchAudits, b.BranchAudits);
  EXPECT_EQ(a.AddedBranchAudits, b.AddedBranchAudits);
  EXPECT_EQ(a.TextRechecks, b.TextRechecks);
  EXPECT_EQ(a.AddedTextRechecks, b.AddedTextRechecks);
  EXPECT_EQ(a.LegacyByBranch, b.LegacyByBranch);
  ASSERT_EQ(a.Added.size(), b.Added.size());
  for (size_t i = 0; i < a.Added.size(); ++i) {
    EXPECT_EQ(a.Added[i].url, b.Added[i].url);
    EXPECT_EQ(a.Added[i].records, b.Added[i].records);
  }
  EXPECT_EQ(a.Names, b.Names);
  EXPECT_EQ(a.People, b.People);
  EXPECT_EQ(a.Owners(), b.Owners());
  EXPECT_EQ(a.SourceEvents(), b.SourceEvents());
}

}  // namespace tov::testing
