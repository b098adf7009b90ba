#include "runs/source_scan_edit.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "archive/delta_log.h"
#include "archive/load_archive.h"
#include "archive/store.h"
#include "archive/testing/archive_doc.h"
#include "archive/testing/same_archive.h"
#include "core/files.h"
#include "core/rw_mutex.h"

namespace tov {
namespace {

using testing::ArchiveDoc;
using testing::characterURL;
using testing::Json;
using testing::obj;
using testing::sourceURL;
using testing::transcriptURL;

// 60 queued pages and 8 people; the owners and sources members written by
// another writer (pages in descending order), one page listing a key that
// no row has yet, owners of pages not queued yet, and person k5 known by
// its page.
std::string generatedDocument() {
  ArchiveDoc d = ArchiveDoc::pages(60);
  for (int k = 0; k < 8; ++k) {
    Json more = k == 5 ? obj({{"pageId", "5"}, {"pageUrl", characterURL(5)}}) : obj();
    d.character("k" + std::to_string(k), "人" + std::to_string(k), std::move(more));
  }
  for (int n = 60; n >= 1; --n) {
    std::vector<std::string> keys{"k" + std::to_string(n % 8)};
    if (n % 5 == 0) keys.push_back("k" + std::to_string(n * 3 % 8));
    if (n == 30) keys = {"tov_character_77"};
    if (n % 4 != 0) d.owners(transcriptURL(n), keys);
    if (n % 3 == 0) d.sourceEvents(transcriptURL(n), {characterURL(n % 8)});
  }
  d.owners(transcriptURL(63), {"k1"});
  d.owners(transcriptURL(64), {"k5"});
  return d.str();
}

// What the edit wrote before the members were spliced: the member decoded
// whole, `value` added to the list of each URL, written whole.
std::string addedWhole(const Archive& arc, std::string_view key, const std::vector<std::string>& urls,
                       const std::string& value) {
  StringLists lists;
  EXPECT_TRUE(json::readField(arc.Root, key, &lists).ok());
  for (const std::string& url : urls) lists.add(url, value);
  return testing::written(lists).str();
}

// The overlay file as the writer of the whole object writes it.
std::string overlayWrittenWhole(const json::RawMap& overlay) {
  JsonWriter w(/*indent=*/true);
  w.beginObject();
  for (const auto& [key, value] : overlay) w.key(key).raw(value);
  w.endObject();
  return w.take();
}

class SourceScanEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = makeUniqueFolder(systemTempDir(), "tov-scan-edit-").value();
    std::string doc = generatedDocument();
    auto imported = importBytes(folder, "archive.json", std::make_shared<const Bytes>(std::string_view(doc)));
    ASSERT_TRUE(imported.ok()) << imported.error().message();
    arc = imported->arc;
    active = imported->active;
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // The page edit as the scan makes it, beside readers.
  Error scan(const SourcePage& page, const std::vector<std::string>& links) {
    sourceObservation seen;
    for (const std::string& url : links) seen.Links.push_back({url, "話 " + url.substr(url.size() - 3)});
    ScanEntry entry;
    return metadataEditBesideReaders(ArchiveSlot{folder, active, arc}, mu,
                                     [&](EditableRoot& root) { return scanPageEdit(root, page, seen, &entry); });
  }

  std::string folder, active;
  std::shared_ptr<Archive> arc;
  RwMutex mu;
};

// Each edit gives the archive a start-up loads from the files it wrote, the
// members the whole-member edit wrote, and the overlay file the writer of
// the whole object writes: for an existing owner (some pages list it
// already), new people (one a page lists already, so that page takes a
// name), a page with no person, new transcript pages (some with owners
// already), and an edit after a start-up that read the overlay file back.
TEST_F(SourceScanEditTest, ScannedPagesGiveWhatTheWholeMembersAndAStartUpGive) {
  struct Case {
    const char* name;
    SourcePage page;
    std::vector<int> pages;  // transcript links; pages above 60 are new to the queue
    std::string owner;
    bool restart = false;
  } cases[] = {
      {"existing owner", {characterURL(5), "五", "character", "", ""}, {5, 13, 1, 2, 61, 64}, "k5"},
      {"new person a page lists already",
       {characterURL(77), "七十七", "character", "", ""},
       {2, 3, 62},
       "tov_character_77"},
      {"new person", {characterURL(88), "八十八", "character", "", ""}, {4, 5, 6}, "tov_character_88"},
      {"no person", {sourceURL("/jp/support-cards/9"), "カード", "support", "", ""}, {7, 63}, ""},
      {"after a start-up", {characterURL(88), "八十八", "character", "", ""}, {8, 9, 62}, "tov_character_88", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.restart) {
      auto loaded = loadActive(folder);
      ASSERT_TRUE(loaded.ok()) << loaded.error().message();
      arc = loaded->arc;
    }
    std::vector<std::string> urls;
    for (int n : c.pages) urls.push_back(transcriptURL(n));
    std::string owners = addedWhole(*arc, "eventOwners", urls, c.owner);
    std::string sources = addedWhole(*arc, "sourceEvents", urls, c.page.url);

    Error err = scan(c.page, urls);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(arc->Root.at("eventOwners"), owners);
    EXPECT_EQ(arc->Root.at("sourceEvents"), sources);
    EXPECT_EQ(*readFile(activeFile(folder, active, ".metadata.json")), overlayWrittenWhole(arc->Overlay));
    auto loaded = loadActive(folder);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    testing::expectSameArchive(*loaded->arc, *arc, /*reloaded=*/true);
  }
  EXPECT_EQ(arc->entry(transcriptURL(30))->name, "七十七");
  EXPECT_EQ(arc->entry(transcriptURL(5))->name, "人5・人7・八十八");
  EXPECT_EQ(arc->entry(transcriptURL(62))->name, "七十七・八十八");
  EXPECT_EQ(arc->entry(transcriptURL(63))->name, "人1");
  EXPECT_EQ(arc->entry(transcriptURL(64))->name, "人5");
}

}  // namespace
}  // namespace tov
