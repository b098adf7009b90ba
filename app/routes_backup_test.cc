// The backup routes through the real server: export and original
// downloads, the verified local backup and the merge upload.
#include <gtest/gtest.h>

#include <filesystem>
#include <unordered_set>
#include <mutex>
#include <shared_mutex>

#include "app/testing/studio_fixture.h"
#include "app/upload.h"
#include "archive/audit_log.h"
#include "backup/export.h"
#include "backup/test_archive.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/text.h"

namespace tov {
namespace {

using testing::errorBody;

namespace fs = std::filesystem;
using tov::testing::Studio;
using tov::testing::transcriptURL;

// Sends `body` as the form field "file" with the name archive.json. The name matters: a merge
// makes its source name from it, as checked at the end of the last test.
httplib::Result upload(Studio& studio, const std::string& path, const std::string& body) {
  return studio.client().Post(path.c_str(),
                              httplib::MultipartFormDataItems{{"file", body, "archive.json", "application/json"}});
}

// One completed page with one record. The fixed "exportedAt" lets a test see that the export
// carries the document's own value through.
const std::string kDoc =
    testing::ArchiveDoc()
        .queue(1, "a")
        .completed(1)
        .record(testing::obj(
            {{"url", testing::transcriptURL(1)}, {"jpLines", testing::arr({"x"})}, {"branch", "表示中"}}))
        .set("exportedAt", "2020-01-01T00:00:00Z")
        .str();


class BackupRoutesTest : public tov::testing::StudioTest {};

// The export of the studio's archive as it is now.
std::string currentExport(Studio& studio) {
  // Holds the read lock for the whole export, because it reads the live archive and not a view of
  // it. An archive must be loaded, as the result is taken without a check.
  std::shared_lock lock(studio.server.mu);
  return *exportArchive(studio.server.arc.get());
}

TEST_F(BackupRoutesTest, WithoutAnArchiveEveryRouteSaysSo) {
  Studio studio(folder);
  auto c = studio.client();
  auto exported = c.Get("/api/export");
  EXPECT_EQ(exported->status, 400);
  EXPECT_EQ(exported->body, errorBody("未取込"));
  // Answers 500 where the other two answer 400: the save finds the missing archive itself, and its
  // handler turns whatever error the save returns into a 500.
  auto saved = c.Post("/api/backup/local-save");
  EXPECT_EQ(saved->status, 500);
  EXPECT_EQ(saved->body, errorBody("未取込"));
  auto original = c.Get("/api/original");
  EXPECT_EQ(original->status, 400);
  EXPECT_EQ(original->body, errorBody("未取込"));
  for (const auto& f : fs::directory_iterator(folder)) {
    EXPECT_FALSE(startsWith(f.path().filename().string(), ".tov-")) << f.path();
  }
}

TEST_F(BackupRoutesTest, ExportDownloadsTheFoldedDocument) {
  Studio studio(folder);
  ASSERT_EQ(studio.importDoc(kDoc)->status, 200);
  const std::string expected = currentExport(studio);
  // The handler takes the Range header out before it answers, so the client gets 200 and the whole
  // body, not four bytes with 206.
  auto res = studio.client().Get("/api/export", {{"Range", "bytes=0-3"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, expected);
  EXPECT_TRUE(contains(res->body, "\"exportedAt\": \"2020-01-01T00:00:00Z\""));
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"Tolvane_Studio_backup.json\"");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  for (const auto& f : fs::directory_iterator(folder)) {
    EXPECT_FALSE(startsWith(f.path().filename().string(), ".tov-")) << "the export's file is gone";
  }
}

// Collects page `page` into the studio's archive and log, as a run does.
void collect(Studio& studio, int page) {
  // The write lock is needed because storeDelta changes the archive and its log. It also means
  // that a caller which holds the mutex would wait for itself.
  std::unique_lock lock(studio.server.mu);
  Record r = testing::record(page);
  Error e = storeDelta(studio.server.arc.get(), studio.server.folder, studio.server.active,
                       Delta{transcriptURL(page), List<Record>{r}, "2024-05-01T10:00:00Z"});
  // A failed ASSERT leaves this helper and not the test that called it, so the tests check the
  // outcome again themselves.
  ASSERT_FALSE(e) << e.message();
}

// The export is made while it is sent, so it must work where no file can be created.
TEST_F(BackupRoutesTest, ExportNeedsNoWritableDataFolder) {
  Studio studio(folder);
  ASSERT_EQ(studio.importDoc(kDoc)->status, 200);
  const std::string expected = currentExport(studio);
  // Nothing can be created in the data folder any more: it is gone.
  fs::rename(folder, folder + "-away");
  auto res = studio.client().Get("/api/export");
  // Put back before the assertions, because a failed ASSERT would leave the test with the folder
  // still under its other name.
  fs::rename(folder + "-away", folder);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, expected);
}

// Collects pages from inside the download's own receiver. That works because the download holds no
// lock, and the body must still equal the export taken before it began.
TEST_F(BackupRoutesTest, PagesCollectedDuringADownloadStayOutOfIt) {
  // Several pieces of export, so the download is still being made when the
  // pages are collected; enough pages that the appended lists reallocate.
  testing::ArchiveDoc doc;
  for (int n = 1; n <= 300; ++n) doc.queue(n, "p");
  // The filler is 12 MiB, well above the 3 MiB at which the last pages are collected.
  doc.completed(1).record(testing::record(1)).set("filler", std::string(12u << 20, 'x'));
  Studio studio(folder);
  ASSERT_EQ(studio.importDoc(doc.str())->status, 200);
  const std::string expected = currentExport(studio);
  std::string body;
  int page = 1;
  // Pages are collected in three bursts. Up to page 100 the body must have passed 1 MiB, up to
  // page 200 it must have passed 2 MiB, and up to page 300 it must have passed 3 MiB: at page 150,
  // for instance, 150 / 100 + 1 = 2.
  auto res = studio.client().Get("/api/export", [&](const char* data, size_t length) {
    body.append(data, length);
    while (page < 300 && body.size() > (1u << 20) * static_cast<size_t>(page / 100 + 1)) collect(studio, ++page);
    return true;
  });
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(page, 300) << "every page was collected during the download";
  // The sizes are compared first and the bodies as a plain truth value, so a failure does not
  // print megabytes of text.
  EXPECT_EQ(body.size(), expected.size());
  EXPECT_TRUE(body == expected);
  // The next download has them.
  auto after = studio.client().Get("/api/export");
  EXPECT_TRUE(contains(after->body, transcriptURL(300)));
}

// A merge is prepared without the lock, so the archive can change before the swap. The hook causes
// just that once, and the merge must then be made again so that the page collected meanwhile is
// not lost.
TEST_F(BackupRoutesTest, MergeIsMadeBesideReadersAndAgainWhenTheArchiveChanged) {
  Studio studio(folder);
  const std::string current =
      testing::ArchiveDoc().queue(1, "a").queue(2, "b").completed(1).record(testing::record(1)).str();
  ASSERT_EQ(studio.importDoc(current)->status, 200);
  const std::string incoming =
      testing::ArchiveDoc().queue(3, "c").completed(3).record(testing::record(3)).str();

  int prepared = 0;
  studio.server.beforeArchiveSwapForTest = [&] {
    // The second pass changes nothing, so that merge can be put in place. Collecting on each pass
    // would make the archive differ again.
    if (++prepared > 1) return;
    // Readers go on while the merge is made; then a page is collected.
    auto c = studio.client();
    c.set_read_timeout(std::chrono::seconds(5));
    auto stats = c.Get("/api/stats");
    // A failed ASSERT ends the hook and not the test, and page 2 would then not be collected.
    ASSERT_TRUE(stats);
    EXPECT_TRUE(contains(stats->body, "\"queue\":2")) << stats->body;
    collect(studio, 2);
  };
  testing::HeldUpload held(studio, "/api/merge", incoming);
  ASSERT_TRUE(testing::waitForTempFile(folder));
  auto c = studio.client();
  c.set_read_timeout(std::chrono::seconds(5));
  EXPECT_TRUE(c.Get("/api/stats")) << "a reader answers while the upload arrives";
  auto& res = held.result();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(prepared, 2) << "made again on the archive with the collected page";
  // Declared after the studio, so the lock is released before the server it belongs to is
  // destroyed.
  std::shared_lock lock(studio.server.mu);
  const Archive& arc = *studio.server.arc;
  EXPECT_EQ(arc.SourceName, "merged-held.json");
  // Page 1 comes from the archive, page 2 from the hook and page 3 from the upload, with one
  // record for each.
  EXPECT_EQ(arc.Completed, (std::unordered_set<std::string>{transcriptURL(1), transcriptURL(2), transcriptURL(3)}));
  EXPECT_EQ(arc.Records.size(), 3u);
}

// The snapshot is served as a file, with the bytes that were imported, and follows the HTTP rules
// for ranges and conditional requests.
TEST_F(BackupRoutesTest, OriginalIsServedAsAFileWithRangesAndDates) {
  Studio studio(folder);
  ASSERT_EQ(studio.importDoc(kDoc)->status, 200);
  auto c = studio.client();
  auto whole = c.Get("/api/original");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, kDoc);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(whole->get_header_value("Content-Disposition"),
            "attachment; filename=\"Tolvane_original_snapshot.json\"");
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");
  // Sent back below as If-Modified-Since, which must give 304 for the unchanged file.
  const std::string modified = whole->get_header_value("Last-Modified");
  ASSERT_TRUE(endsWith(modified, " GMT")) << modified;
  const std::string size = std::to_string(kDoc.size());

  // An empty contentRange means that the header is not checked. Ranges include both ends, so
  // bytes=2-5 is four bytes, and a range that starts at the file's size lies one past its last
  // byte.
  struct Case {
    std::string name;
    httplib::Headers headers;
    int status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {"one range", {{"Range", "bytes=2-5"}}, 206, kDoc.substr(2, 4), "bytes 2-5/" + size},
      {"suffix range", {{"Range", "bytes=-3"}}, 206, kDoc.substr(kDoc.size() - 3), ""},
      {"range past the end", {{"Range", "bytes=" + size + "-"}}, 416, "invalid range: failed to overlap\n",
       "bytes */" + size},
      {"malformed range (refused by the HTTP library itself)", {{"Range", "lines=1-2"}}, 416, "", ""},
      {"backwards range", {{"Range", "bytes=5-2"}}, 416, "", ""},
      {"range of an older file", {{"Range", "bytes=2-5"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200, kDoc,
       ""},
      {"not modified", {{"If-Modified-Since", modified}}, 304, "", ""},
      {"modified since", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200, kDoc, ""},
      {"modified after the condition", {{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 412, "", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto res = c.Get("/api/original", k.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
    EXPECT_EQ(res->body, k.body);
    if (!k.contentRange.empty()) {
      EXPECT_EQ(res->get_header_value("Content-Range"), k.contentRange);
    }
  }

  std::string active;
  {
    std::shared_lock lock(studio.server.mu);
    active = studio.server.active;
  }
  // The server still names this snapshot as active, so the route gets past its check for an
  // archive and finds the file gone when serving it. The answer is then a plain 404, not the JSON
  // error.
  fs::remove(joinPath(folder, active + ".json"));
  auto missing = c.Get("/api/original");
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
}

TEST_F(BackupRoutesTest, LocalSaveAnswersTheVerifiedSummary) {
  Studio studio(folder);
  ASSERT_EQ(studio.importDoc(kDoc)->status, 200);
  auto res = studio.client().Post("/api/backup/local-save");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  // The searched text is 8 characters long, so the path starts there and runs to the next quote.
  size_t at = res->body.find("\"path\":\"") + 8;
  std::string path = res->body.substr(at, res->body.find('"', at) - at);
  // The hash and the size are worked out from the file on disk, so the answer is compared with
  // what was really written.
  std::string onDisk = *readFile(path);
  EXPECT_TRUE(contains(res->body, "\"sha256\":\"" + sha256Hex(onDisk) + "\""));
  EXPECT_TRUE(contains(res->body, "\"bytes\":" + std::to_string(onDisk.size()) + ","));
  EXPECT_TRUE(contains(res->body, "\"queue\":1,\"records\":1,\"saved\":true"));
  EXPECT_TRUE(contains(res->body, "\"sourcePages\":0,\"sourceScans\":0,\"verified\":true}"));
}

// Takes one server through the refusals and the answers of a merge in turn. The steps build on
// each other: the first upload gives the archive that the later ones merge into.
TEST_F(BackupRoutesTest, MergeUploadRefusalsAndAnswer) {
  Studio studio(folder);
  auto first = upload(studio, "/api/merge", kDoc);  // nothing to merge into: an import
  ASSERT_EQ(first->status, 200) << first->body;
  EXPECT_TRUE(startsWith(first->body, "{\"completed\":1,\"queue\":1,\"records\":1,\"sha256\":\"" + sha256Hex(kDoc) +
                                          "\",\"snapshot\":\"snapshot-"))
      << first->body;

  {
    std::unique_lock lock(studio.server.mu);
    studio.server.run.Running = true;
  }
  auto busy = upload(studio, "/api/merge", kDoc);
  EXPECT_EQ(busy->status, 409);
  EXPECT_EQ(busy->body, errorBody("収集中・走査中・終了中は統合できません"));
  {
    // Cleared again, since the busy check would otherwise refuse the uploads below before they are
    // looked at.
    std::unique_lock lock(studio.server.mu);
    studio.server.run.Running = false;
  }

  // A part with an empty file name counts as a text field, so the form has no file although its
  // name is right.
  auto noFile = studio.client().Post("/api/merge", httplib::MultipartFormDataItems{{"file", kDoc, "", ""}});
  EXPECT_EQ(noFile->status, 400);
  EXPECT_EQ(noFile->body, errorBody("http: no such file"));

  // The limits are the import's; shown here at a small scale.
  setUploadLimitsForTest(kDoc.size() + 1000, kDoc.size());
  // The file may be as long as the document exactly, and the whole body 1000 bytes longer, which
  // leaves room for the form's own lines.
  auto atLimit = upload(studio, "/api/merge", kDoc);
  EXPECT_EQ(atLimit->status, 200) << atLimit->body;
  // One space more breaks the limit on the file but not the one on the body, which is the case
  // answered with 413.
  auto over = upload(studio, "/api/merge", kDoc + " ");
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->body, errorBody("ファイルサイズ上限を超えています"));
  // With 1000 spaces the file alone fills the body limit, and the form's own lines go beyond it.
  // That is found as a broken request, hence 400 and another message.
  auto bodyOver = upload(studio, "/api/merge", kDoc + std::string(1000, ' '));
  EXPECT_EQ(bodyOver->status, 400);
  EXPECT_EQ(bodyOver->body, errorBody("http: request body too large"));
  // Zeros do not set a limit of nothing: the same document is accepted again right below.
  setUploadLimitsForTest(0, 0);

  // Merging the document into an archive that already has its page adds nothing. The one shared
  // URL is counted as a collision, and the text already there is kept.
  auto merged = upload(studio, "/api/merge", kDoc);
  ASSERT_EQ(merged->status, 200) << merged->body;
  EXPECT_TRUE(startsWith(
      merged->body,
      "{\"collisionCount\":1,\"completed\":1,\"conflicts\":[\"本文URL競合（既存本文を保持）: " + transcriptURL(1) +
          "\"],\"newCharacters\":0,\"newRecords\":0,\"newSourcePages\":0,"
          "\"newUrls\":0,\"premergeFile\":\"premerge-"))
      << merged->body;
  EXPECT_TRUE(endsWith(merged->body, ".json\",\"queue\":1,\"records\":1}\n")) << merged->body;
  std::shared_lock lock(studio.server.mu);
  EXPECT_EQ(studio.server.arc->SourceName, "merged-archive.json");
}

}  // namespace
}  // namespace tov
