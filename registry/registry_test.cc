/*
 * Runs registration, listing, seeding and rechecking of source pages against a document imported
 * into a temporary folder. SetUp imports an empty document; a test that needs earlier contents
 * calls load again, which moves the fixture to a new folder. Edits go through slot(), and the
 * tests then look at the archive's Root in memory, the metadata overlay file on disk and the
 * imported JSON, which must stay as it was. An empty overlayFile() is how they check that nothing
 * was stored.
 */
#include <gtest/gtest.h>

#include "archive/delta_log.h"
#include "archive/store.h"
#include "archive/testing/archive_doc.h"
#include "core/files.h"
#include "core/hash.h"
#include "registry/material_indexes.h"
#include "registry/registration.h"

namespace tov {
namespace {

using testing::ArchiveDoc;
using testing::obj;
using testing::sourceURL;

template <class T>
std::string encode(const T& v) {
  JsonWriter w;
  toJson(w, v);
  return w.take();
}

// A data folder holding an imported document (by default an empty one).
class RegistryTest : public ::testing::Test {
 protected:
  // Replaces folder, doc, active and arc together, so nothing stored for an earlier document can
  // be seen after a reload. It returns void because the ASSERT macros need that, and hands its
  // results over in the members.
  void load(const ArchiveDoc& document = ArchiveDoc::empty()) {
    folder = makeUniqueFolder(systemTempDir(), "tov-registry-").value();
    doc = document.str();
    auto imported = importBytes(folder, "a.json", std::make_shared<const Bytes>(std::string_view(doc)));
    ASSERT_TRUE(imported.ok()) << imported.error().message();
    arc = imported->arc;
    active = imported->active;
  }
  void SetUp() override { load(); }

  // Built from the current members at each call, so it follows a reload.
  ArchiveSlot slot() { return ArchiveSlot{folder, active, arc}; }
  // A key missing from Root reads as "", which lets a test check that an edit did not create it.
  std::string root(std::string_view key) {
    auto it = arc->Root.find(key);
    return it == arc->Root.end() ? "" : std::string(it->second);
  }
  // A file that is absent or cannot be read gives "", the state before the first stored edit.
  std::string overlayFile() {
    auto text = readFile(activeFile(folder, active, ".metadata.json"));
    return text.ok() ? *text : "";
  }
  // The default limit is far above the number of pages registered here, so items are cut only
  // where a test passes its own limit.
  std::string listing(std::string_view q, std::string_view kind, size_t limit = 500) {
    return encode(sourcePages(arc.get(), q, kind, limit));
  }

  std::string folder, doc, active;
  std::shared_ptr<Archive> arc;
};

// The URL has outer spaces and a trailing slash and the name has outer spaces. Both are stored
// cleaned up, as /jp/character/12 and 花子さん, and the key takes the page id 12.
TEST_F(RegistryTest, CharacterRegistrationAddsThePersonAndItsPageOnce) {
  auto first = registerCharacter(slot(), " " + sourceURL("/jp/character/12/") + " ", " 花子さん ");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(encode(*first), "{\"created\":true,\"key\":\"tov_character_12\",\"status\":\"DB未照合・発話者未確定\"}");
  std::vector<CharacterRow> rows;
  ASSERT_TRUE(json::readField(arc->Root, "characters", &rows).ok());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "花子さん");
  EXPECT_EQ(rows[0].pageUrl, sourceURL("/jp/character/12"));
  EXPECT_EQ(rows[0].siteCharacterId, "12");
  EXPECT_EQ(rows[0].source, "Windows版の人物登録");
  EXPECT_EQ(rows[0].dbKeyStatus, "未照合");
  EXPECT_EQ(rows[0].keyKind, "local-provisional");
  // The count of people in the open archive follows the edit without a new import.
  EXPECT_EQ(arc->People, 1);
  std::vector<SourcePage> pages;
  ASSERT_TRUE(json::readField(arc->Root, "sourceQueue", &pages).ok());
  ASSERT_EQ(pages.size(), 1u);
  // The page takes the person's name as its title and the character index as its origin. Its
  // queuedAt equals the row's autoRegisteredAt, so both records carry the same time.
  EXPECT_EQ(pages[0], (SourcePage{sourceURL("/jp/character/12"), "花子さん", "character", sourceURL("/jp/characters"),
                                  rows[0].autoRegisteredAt}));
  EXPECT_NE(overlayFile().find("\"characters\""), std::string::npos);
  EXPECT_NE(overlayFile().find("\"sourceQueue\""), std::string::npos);
  // The edit lives in the overlay alone: the imported file keeps its bytes, and SourceSHA is still
  // the hash of that text.
  EXPECT_EQ(*readFile(joinPath(folder, active + ".json")), doc);
  EXPECT_EQ(arc->SourceSHA, sha256Hex(doc));

  // The second call gives the same page a different name. It succeeds with created false, and
  // comparing the whole overlay shows that the new name was not stored.
  std::string before = overlayFile();
  auto again = registerCharacter(slot(), sourceURL("/jp/character/12"), "別の名前");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->created);
  EXPECT_EQ(overlayFile(), before);
}

// The existing person has page id 7 but another page URL, so the match rests on the id alone. The
// call then also leaves the source list alone, although /jp/character/7 is not in it.
TEST_F(RegistryTest, ACharacterKnownByPageIdAloneAddsNoSourcePage) {
  load(ArchiveDoc::empty().character("k", "太郎", obj({{"pageId", "7"}, {"pageUrl", "elsewhere"}})));
  auto r = registerCharacter(slot(), sourceURL("/jp/character/7"), "太郎");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->created);
  EXPECT_EQ(root("sourceQueue"), "");
  EXPECT_EQ(overlayFile(), "");
}

TEST_F(RegistryTest, RegistrationInputIsCheckedBeforeAnythingIsStored) {
  const std::string characterMsg = "人物URLは /jp/character/数字、名前は2～90文字で指定してください";
  const std::string sourceMsg = "Tolvaneサイトの資料一覧/詳細URLとタイトルを指定してください";
  // 名 takes three bytes in UTF-8, so ninety is 270 bytes long and is filled three at a time. The
  // limits count characters, not bytes, and these strings tell the two apart.
  std::string ninety(90 * 3, '\0'), ninetyOne;
  for (int i = 0; i < 90; ++i) ninety.replace(i * 3, 3, "名");
  ninetyOne = ninety + "名";
  std::string title150, title151;
  for (int i = 0; i < 150; ++i) title150 += "題";
  // One ASCII letter makes 151 characters in 451 bytes, just one character over the limit.
  title151 = title150 + "x";
  struct Case {
    std::string name;
    // The call is deferred so that it runs inside the loop, under the trace with its case name.
    std::function<Error()> call;
    std::string want;
  } cases[] = {
      {"one-character name", [&] { return registerCharacter(slot(), sourceURL("/jp/character/1"), "花").error(); },
       characterMsg},
      {"91 characters", [&] { return registerCharacter(slot(), sourceURL("/jp/character/1"), ninetyOne).error(); },
       characterMsg},
      {"not a character page", [&] { return registerCharacter(slot(), sourceURL("/jp/character/x"), "花子").error(); },
       characterMsg},
      {"transcript URL", [&] { return registerSource(slot(), sourceURL("/jp/transcript/1"), "題名", "other").error(); },
       sourceMsg},
      {"query", [&] { return registerSource(slot(), sourceURL("/jp/cards?a=1"), "題名", "support").error(); },
       sourceMsg},
      {"one-character title", [&] { return registerSource(slot(), sourceURL("/jp/cards"), "題", "support").error(); },
       sourceMsg},
      {"151 characters", [&] { return registerSource(slot(), sourceURL("/jp/cards"), title151, "support").error(); },
       sourceMsg},
      {"unknown kind", [&] { return registerSource(slot(), sourceURL("/jp/cards"), "題名", "cards").error(); },
       "資料の分類が不正です"},
      {"kind is case-sensitive",
       [&] { return registerSource(slot(), sourceURL("/jp/cards"), "題名", "Support").error(); },
       "資料の分類が不正です"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A bad URL and a bad name share one message, as do a bad source URL and a bad title; only the
    // kind has its own.
    EXPECT_EQ(c.call().message(), c.want);
  }
  // After nine refused calls there is neither an overlay file nor an overlay entry in memory.
  EXPECT_EQ(overlayFile(), "");
  EXPECT_TRUE(arc->Overlay.empty());

  // Exactly 90 and 150 characters are accepted, so the refusals above come from the one extra
  // character.
  EXPECT_TRUE(registerCharacter(slot(), sourceURL("/jp/character/1"), ninety).ok());
  EXPECT_TRUE(registerSource(slot(), sourceURL("/jp/cards"), title150, "support").ok());

  // A slot with no archive and no active name stands for a folder where nothing has been imported;
  // valid input then gets the message asking for an import.
  std::shared_ptr<Archive> none;
  std::string empty;
  EXPECT_EQ(registerSource(ArchiveSlot{folder, empty, none}, sourceURL("/jp/cards"), "題名", "support").error().message(),
            "先に原典JSONを取り込んでください");
}

TEST_F(RegistryTest, ARegistryValueThatDoesNotDecodeStoresNothing) {
  // sourceQueue is an object here where a list of pages is expected, so reading it fails.
  load(ArchiveDoc::empty().set("sourceQueue", obj({{"url", 1}})));
  EXPECT_FALSE(registerSource(slot(), sourceURL("/jp/cards"), "一覧", "support").ok());
  // Registering a person needs the source list too, so it fails on the same value. The check on
  // characters below shows that the person is not stored without the page.
  EXPECT_FALSE(registerCharacter(slot(), sourceURL("/jp/character/3"), "花子").ok());
  EXPECT_EQ(overlayFile(), "");
  EXPECT_EQ(root("characters"), "");
}

TEST_F(RegistryTest, SourcePagesGroupTypesAndMatchTitleAndURL) {
  ASSERT_TRUE(registerSource(slot(), sourceURL("/jp/events/5/"), "夏のイベント", "event").ok());
  // The same page without its trailing slash, with another title and kind: it is recognised by its
  // canonical URL, and neither new value replaces the stored one.
  auto again = registerSource(slot(), sourceURL("/jp/events/5"), "別名", "scenario");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(encode(*again), "{\"created\":false,\"url\":\"" + sourceURL("/jp/events/5") + "\"}");
  ASSERT_TRUE(registerSource(slot(), sourceURL("/jp/cards"), "Card List", "support").ok());
  ASSERT_TRUE(registerCharacter(slot(), sourceURL("/jp/character/9"), "花子").ok());
  // Writes the scans directly through metadataEdit. The key gone belongs to no registered page,
  // which separates the count of scans from the counts per group.
  ASSERT_TRUE(metadataEdit(slot(), [&](EditableRoot& r) {
                r.set("sourceScans", obj({{sourceURL("/jp/cards"), obj({{"at", "t"}})}, {"gone", obj()}}).str());
                return Error();
              }).ok());
  std::vector<SourcePage> pages;
  ASSERT_TRUE(json::readField(arc->Root, "sourceQueue", &pages).ok());
  // The page is stored as event but listed under scenario below: grouping happens when listing and
  // does not alter the record.
  EXPECT_EQ(pages[0].type, "event") << "the stored type is kept";

  // scanned is 2 because it counts the cards page and gone, while scannedByType finds only the
  // cards page. Every listing below expects this same text, so neither query, kind nor limit
  // affects the counts.
  std::string counts = "\"queued\":3,\"scanned\":2,\"scannedByType\":{\"character\":0,\"other\":0,\"scenario\":0,\"support\":1}";
  std::string byType = "\"byType\":{\"character\":1,\"other\":0,\"scenario\":1,\"support\":1}";
  std::string event = "{\"scanned\":false,\"title\":\"夏のイベント\",\"type\":\"scenario\",\"url\":\"" +
                      sourceURL("/jp/events/5") + "\"}";
  std::string cards =
      "{\"scanned\":true,\"title\":\"Card List\",\"type\":\"support\",\"url\":\"" + sourceURL("/jp/cards") + "\"}";
  std::string person =
      "{\"scanned\":false,\"title\":\"花子\",\"type\":\"character\",\"url\":\"" + sourceURL("/jp/character/9") + "\"}";
  EXPECT_EQ(listing("", "all"), "{" + byType + ",\"items\":[" + event + "," + cards + "," + person + "]," + counts +
                                    ",\"total\":3}");
  // The limit shortens items only; total still gives all 3 matches.
  EXPECT_EQ(listing("", "all", 1), "{" + byType + ",\"items\":[" + event + "]," + counts + ",\"total\":3}");
  // Spaces around the kind are ignored, and total drops to the 1 page in that group.
  EXPECT_EQ(listing("", " scenario "), "{" + byType + ",\"items\":[" + event + "]," + counts + ",\"total\":1}");
  EXPECT_EQ(listing(" LIST HTTPS://", ""), "{" + byType + ",\"items\":[" + cards + "]," + counts + ",\"total\":1}");
  // With no archive open the counts are left out altogether rather than written as zeros.
  EXPECT_EQ(encode(sourcePages(nullptr, "", "", 500)), "{\"items\":[],\"total\":0}");
}

TEST_F(RegistryTest, SeedingRegistersEachEntryPointOnce) {
  // Naming a kind limits the seeding to that group's entry point, here the card list.
  auto support = seedMaterialIndexes(slot(), {"support"});
  ASSERT_TRUE(support.ok());
  ASSERT_EQ(support->added.size(), 1u);
  EXPECT_EQ(support->added[0].url, sourceURL("/jp/cards"));
  EXPECT_FALSE(support->added[0].queuedAt.empty());

  // With no kind given both entry points are considered: the card list is already there and goes
  // to existing, and only the event index is added. The result reports its kind as materials.
  auto both = seedMaterialIndexes(slot(), {});
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->kind, "materials");
  // The existing entry is written without the queuedAt that the first seeding reported for it.
  EXPECT_EQ(encode(both->existing),
            "[{\"url\":\"" + sourceURL("/jp/cards") + "\",\"title\":\"サポートカード一覧\",\"type\":\"support\"}]");
  ASSERT_EQ(both->added.size(), 1u);
  EXPECT_EQ(both->added[0].title, "イベントシナリオ一覧");
  // The details use other keys than the result's own JSON: added and alreadyRegistered here, new
  // and existing there.
  EXPECT_EQ(seedingDetails(*both), "{\"added\":" + encode(both->added) + ",\"alreadyRegistered\":" +
                                       encode(both->existing) + ",\"kind\":\"materials\"}");

  // Both entry points are registered by now, so new is empty and the queue stays at two pages.
  auto third = seedMaterialIndexes(slot(), {""});
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(encode(*third), "{\"existing\":" + encode(materialEntryPoints()) + ",\"new\":[]}");
  std::vector<SourcePage> pages;
  ASSERT_TRUE(json::readField(arc->Root, "sourceQueue", &pages).ok());
  EXPECT_EQ(pages.size(), 2u);

  // event is a valid type for registering a source page, but not a kind that can be seeded.
  EXPECT_EQ(seedMaterialIndexes(slot(), {"event"}).error().message(), "自動登録する資料分類が不正です");
}

TEST_F(RegistryTest, RecheckMakesScannedEntryPointsUnscanned) {
  auto none = recheckMaterialIndexes(slot());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(encode(*none), "{\"requeued\":[]}");
  EXPECT_EQ(overlayFile(), "") << "nothing to requeue writes nothing";

  ASSERT_TRUE(seedMaterialIndexes(slot(), {}).ok());
  // The members are in the order ScanEntry is written, with the zero counters left out, so the
  // text survives being decoded and written again. The exact comparisons below depend on that.
  std::string scan = obj({{"newTranscriptUrls", 2},
                          {"at", "t"},
                          {"method", "a[href]"},
                          {"note", "n"},
                          {"scanned", 3},
                          {"transcriptLinks", 2},
                          {"sourceLinks", 0}})
                         .str();
  // A scanned page that is not an entry point; its scan has to outlive the recheck.
  std::string other = sourceURL("/jp/events/1");
  ASSERT_TRUE(metadataEdit(slot(), [&](EditableRoot& r) {
                r.set("sourceScans",
                      obj({{sourceURL("/jp/cards"), testing::verbatim(scan)}, {other, testing::verbatim(scan)}}).str());
                return Error();
              }).ok());
  EXPECT_NE(listing("", "support").find("\"scanned\":true,"), std::string::npos);
  auto requeued = recheckMaterialIndexes(slot());
  ASSERT_TRUE(requeued.ok());
  // Only the card list is requeued: the event index was seeded as well but has no scan, and the
  // other page is no entry point.
  EXPECT_EQ(encode(*requeued), "{\"requeued\":[\"" + sourceURL("/jp/cards") + "\"]}");
  EXPECT_EQ(recheckDetails(*requeued), encode(*requeued));
  // Requeuing removes the entry point's scan and leaves the other entry unchanged to the byte.
  EXPECT_EQ(root("sourceScans"), "{\"" + other + "\":" + scan + "}");
  std::string history = root("sourceScanHistory");
  // The removed scan moves into the history in full. The text is checked from both ends because
  // requeuedAt, between them, differs from run to run.
  EXPECT_TRUE(history.starts_with("[{\"previous\":" + scan + ",\"requeuedAt\":\"")) << history;
  EXPECT_TRUE(history.ends_with("\",\"url\":\"" + sourceURL("/jp/cards") + "\"}]")) << history;
  // The card list is still registered but now counts as unscanned, since a page's scanned flag
  // comes from its entry in sourceScans.
  EXPECT_EQ(listing("", "support").find("\"scanned\":true,"), std::string::npos);
}

}  // namespace
}  // namespace tov
