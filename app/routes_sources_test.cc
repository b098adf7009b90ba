// The source registry routes through the real server on a loopback port:
// registration, the listing and the material entry points, with their
// refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "app/testing/real_studio.h"
#include "app/testing/studio_fixture.h"
#include "archive/audit_log.h"
#include "archive/delta_log.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/text.h"
#include "tests/support/browser_env.h"
#include "tests/support/fixture_pages.h"

namespace tov {
namespace {

using testing::errorBody;

using testing::sourceURL;
using testing::Studio;
using testing::transcriptURL;


// Sends registrations, listings, seeding and scan requests to a running server and compares the
// answers with exact texts. SourceRoutesTest builds a fresh Studio for each test, and importDoc
// gives it an archive where one is needed; some tests then reach through `server` to add data or
// to pretend that a task runs. Those direct changes take server->mu and must release it before the
// next request, whose handler locks it as well. RealScanTest goes further and lets a browser scan
// a fixture page, waiting for the end of the scan before it reads the results.
class SourceRoutesTest : public testing::StudioTest {
 protected:
  // The base class goes first because the Studio is built on its folder.
  void SetUp() override {
    StudioTest::SetUp();
    studio = std::make_unique<Studio>(folder);
    server = &studio->server;
  }
  // Runs in the reverse order of SetUp: the server ends before the base class cleans up.
  void TearDown() override {
    studio.reset();
    StudioTest::TearDown();
  }

  httplib::Result post(const std::string& path, const std::string& body) { return studio->postJSON(path, body); }
  std::string get(const std::string& path) { return studio->client().Get(path.c_str())->body; }

  // Imports a document with two pages, the second collected.
  void importDoc() {
    // Page 1 is merely queued while page 2 is also completed and has a record, so the stats start
    // with a queue of 2 and one page done. The text is kept in `doc` to compare with the stored
    // file later.
    doc = testing::ArchiveDoc()
              .queue(1, "a")
              .queue(2, "b")
              .completed(2)
              .record(testing::obj(
                  {{"url", transcriptURL(2)}, {"jpLines", testing::arr({"x"})}, {"branch", "表示中"}}))
              .str();
    auto res = studio->importDoc(doc);
    // A failure here leaves this helper but not the test that called it.
    ASSERT_EQ(res->status, 200) << res->body;
  }
  // Worked out anew on each call, since an import changes the active name.
  std::string overlayPath() { return activeFile(folder, server->active, ".metadata.json"); }

  std::string doc;
  std::unique_ptr<Studio> studio;
  // Borrowed from `studio`, so it is valid from SetUp until TearDown resets that.
  Server* server = nullptr;
};

// The value of `"key":…` in a compact JSON answer.
std::string figure(const std::string& json, const std::string& key) {
  // Returns the key together with its value: from {"queue":2,"done":1} the key "queue" gives
  // "queue":2 with its quotes. The cut is at the first comma or brace, which suits plain numbers
  // but not lists or objects. An absent key gives an empty text.
  size_t at = json.find("\"" + key + "\":");
  return at == std::string::npos ? "" : json.substr(at, json.find_first_of(",}", at) - at);
}

// Adds a collected page and a branch audit, notes the stats, registers a character and a source,
// and then compares the same figures again.
TEST_F(SourceRoutesTest, RegistrationKeepsObservationsAndTheSnapshot) {
  importDoc();
  {
    // Page 1 collected and branch-audited since the import.
    std::unique_lock lock(server->mu);
    Record r;
    r.url = transcriptURL(1);
    r.jpLines = {"こんにちは"};
    r.branch = "表示中";
    // The log on disk and the loaded archive are separate, so each change is made to both, as if
    // the server had collected the page itself.
    ASSERT_TRUE(server->appendDelta(transcriptURL(1), {r}, "t").ok());
    ASSERT_TRUE(applyDelta(*server->arc, transcriptURL(1), {r}, "t").ok());
    // The same record is used again with another branch, so the audit adds a variant of page 1 and
    // not a new page.
    r.branch = "結果1";
    BranchAuditDelta audit{transcriptURL(1), "t", "s", {1, 2}, {1}, "", {r}};
    ASSERT_TRUE(appendBranchDelta(folder, server->active, audit).ok());
    ASSERT_TRUE(applyBranchAuditDelta(server->arc.get(), audit).ok());
  }
  std::string before = get("/api/stats");
  // Makes sure that the audit is counted at all; otherwise the comparison further down could pass
  // on an empty baseline.
  ASSERT_EQ(figure(before, "branchAudits"), "\"branchAudits\":1");

  // The URL ends in a slash and the key still comes out as tov_character_5. The name has two
  // characters, the shortest length the registry takes.
  auto res = post("/api/register-character", "{\"url\":\"" + sourceURL("/jp/character/5/") + "\",\"name\":\"花子\"}");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"created\":true,\"key\":\"tov_character_5\",\"status\":\"DB未照合・発話者未確定\"}\n");
  // A title of one character is refused. The next request differs in the title alone and succeeds,
  // so the length was the reason.
  res = post("/api/register-source",
             "{\"url\":\"" + sourceURL("/jp/events/3") + "\",\"title\":\"夏\",\"kind\":\"event\"}");
  EXPECT_EQ(res->body, errorBody("Tolvaneサイトの資料一覧/詳細URLとタイトルを指定してください"));
  res = post("/api/register-source",
             "{\"url\":\"" + sourceURL("/jp/events/3") + "\",\"title\":\"夏祭り\",\"kind\":\"event\"}");
  EXPECT_EQ(res->body, "{\"created\":true,\"url\":\"" + sourceURL("/jp/events/3") + "\"}\n");

  std::string after = get("/api/stats");
  // Registering must leave these four figures alone; the people figure below shows that it did
  // have an effect.
  for (const char* key : {"records", "branchAudits", "done", "queue"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(figure(after, key), figure(before, key));
  }
  EXPECT_EQ(figure(after, "people"), "\"people\":1");
  // The imported file stays the same byte for byte, and the reported hash is still the hash of
  // those bytes.
  EXPECT_EQ(*readFile(joinPath(folder, server->active + ".json")), doc);
  EXPECT_TRUE(contains(after, "\"sha256\":\"" + sha256Hex(doc) + "\""));

  // The query is 夏 in percent-encoded UTF-8. The page was registered with the kind "event" and is
  // listed under "scenario". The filter narrows the items and the total to 1, while byType still
  // counts the character page.
  EXPECT_EQ(get("/api/source-pages?q=%E5%A4%8F&kind=scenario"),
            "{\"byType\":{\"character\":1,\"other\":0,\"scenario\":1,\"support\":0},\"items\":[{\"scanned\":false,"
            "\"title\":\"夏祭り\",\"type\":\"scenario\",\"url\":\"" + sourceURL("/jp/events/3") +
                "\"}],\"queued\":2,\"scanned\":0,\"scannedByType\":{\"character\":0,\"other\":0,\"scenario\":0,"
                "\"support\":0},\"total\":1}\n");
}

TEST_F(SourceRoutesTest, BadRegistrationsAreRefusedAndStoreNothing) {
  // Well formed in every member, so the missing archive is what stops it.
  EXPECT_EQ(post("/api/register-source",
                 "{\"url\":\"" + sourceURL("/jp/cards") + "\",\"title\":\"一覧\",\"kind\":\"support\"}")
                ->body,
            errorBody("先に原典JSONを取り込んでください"));
  // Without an archive the answer is this short form, with no counts by type.
  EXPECT_EQ(get("/api/source-pages"), "{\"items\":[],\"total\":0}\n");
  importDoc();
  std::string name91, title151;
  // Characters are counted, not bytes: 花 takes three bytes in UTF-8 and is still refused below as
  // shorter than 2. With 91 and 151 characters these two texts are just too long.
  for (int i = 0; i < 91; ++i) name91 += "名";
  for (int i = 0; i < 151; ++i) title151 += "題";
  const std::string character = "人物URLは /jp/character/数字、名前は2～90文字で指定してください";
  const std::string source = "Tolvaneサイトの資料一覧/詳細URLとタイトルを指定してください";
  // The values are pasted in without escaping, so they must hold no quotes or backslashes.
  auto person = [](const std::string& u, const std::string& n) { return "{\"url\":\"" + u + "\",\"name\":\"" + n + "\"}"; };
  auto page = [](const std::string& u, const std::string& t, const std::string& k) {
    return "{\"url\":\"" + u + "\",\"title\":\"" + t + "\",\"kind\":\"" + k + "\"}";
  };
  struct Case {
    std::string name, path, body;
    int status;
    std::string answer;  // empty: only the status is checked
  } cases[] = {
      {"body over 4096 bytes", "/api/register-character", person(sourceURL("/jp/character/1"), std::string(4100, 'a')),
       400, errorBody("http: request body too large")},
      {"broken JSON", "/api/register-source", "{\"url\":", 400, ""},
      {"empty body", "/api/register-source", "", 400, errorBody("EOF")},
      {"name of 1", "/api/register-character", person(sourceURL("/jp/character/1"), "花"), 400, errorBody(character)},
      {"name of 91", "/api/register-character", person(sourceURL("/jp/character/1"), name91), 400,
       errorBody(character)},
      {"title of 151", "/api/register-source", page(sourceURL("/jp/cards"), title151, "support"), 400,
       errorBody(source)},
      {"query", "/api/register-source", page(sourceURL("/jp/cards?x=1"), "一覧", "support"), 400, errorBody(source)},
      {"transcript URL", "/api/register-source", page(transcriptURL(1), "一覧", "support"), 400, errorBody(source)},
      {"unknown kind", "/api/register-source", page(sourceURL("/jp/cards"), "一覧", "card"), 400,
       errorBody("資料の分類が不正です")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = post(c.path, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(res->body, c.answer);
    }
  }
  {
    // The scope ends the lock before the requests below. The flag is set after the table because a
    // busy server would answer 409 to the bodies that decode, hiding the errors tested there.
    std::unique_lock lock(server->mu);
    server->run.Running = true;
  }
  for (const char* path : {"/api/register-character", "/api/register-source"}) {
    // One body serves both routes. The source route ignores the unknown "name", and its busy check
    // comes before the missing title could be noticed, so both answer 409.
    auto res = post(path, person(sourceURL("/jp/character/1"), "花子"));
    EXPECT_EQ(res->status, 409);
    EXPECT_EQ(res->body, errorBody("別の処理が実行中です"));
  }
  EXPECT_EQ(post("/api/seed-materials", "")->body, errorBody("走査・収集・終了中は資料一覧を登録できません"));
  EXPECT_EQ(post("/api/recheck-materials", "")->body, errorBody("処理中は一覧入口を再点検できません"));
  // This holds after all the refusals above: not one of them may have created the metadata file.
  EXPECT_FALSE(fileExists(overlayPath()));
}

// Seeds twice, tries an unknown kind and then asks for a recheck, following the answers and the
// diagnostic log side by side.
TEST_F(SourceRoutesTest, MaterialEntryPointsAreSeededOnceAndRequeued) {
  importDoc();
  auto first = post("/api/seed-materials", "");
  EXPECT_EQ(first->status, 200);
  // Three opening braces mean the outer object and two seeded entries.
  EXPECT_EQ(std::count(first->body.begin(), first->body.end(), '{'), 3) << first->body;
  EXPECT_TRUE(startsWith(first->body, "{\"existing\":[],\"new\":[{\"url\":\"" + sourceURL("/jp/cards") + "\""));
  // The first call had an empty body and this one has "{}"; both mean no particular kind. The two
  // entries have moved from "new" to "existing", so nothing is added twice.
  auto second = post("/api/seed-materials", "{}");
  EXPECT_EQ(second->body, "{\"existing\":[{\"url\":\"" + sourceURL("/jp/cards") +
                              "\",\"title\":\"サポートカード一覧\",\"type\":\"support\"},{\"url\":\"" +
                              sourceURL("/jp/events") + "\",\"title\":\"イベントシナリオ一覧\",\"type\":\"scenario\"}],"
                              "\"new\":[]}\n");
  // The kind is a valid text and passes the decoding, so the refusal comes from the seeding itself
  // and is logged, too.
  auto bad = post("/api/seed-materials", "{\"kind\":\"other\"}");
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, errorBody("自動登録する資料分類が不正です"));
  std::string log = *readFile(joinPath(folder, "diagnostics.jsonl"));
  EXPECT_TRUE(contains(log, "\"category\":\"error\",\"message\":\"資料一覧の自動登録失敗: 自動登録する資料分類が不正です\""))
      << log;
  // Written by the first, successful seeding.
  EXPECT_TRUE(contains(log, "\"category\":\"material-entrypoints\",\"details\":{\"added\":[")) << log;

  auto recheck = post("/api/recheck-materials", "");
  // Neither entry has been scanned yet and none is queued again, but the recheck still leaves a
  // log entry.
  EXPECT_EQ(recheck->body, "{\"requeued\":[]}\n");
  EXPECT_TRUE(contains(*readFile(joinPath(folder, "diagnostics.jsonl")),
                       "\"category\":\"material-index-recheck\",\"details\":{\"requeued\":[]}"));
}

TEST_F(SourceRoutesTest, ScanStartRefusalsAndAnIdleStop) {
  // Before the first scan the history is null, not an empty list, and the last check of this test
  // relies on that.
  EXPECT_EQ(get("/api/source-status"),
            "{\"startedAt\":\"\",\"running\":false,\"done\":0,\"goal\":0,\"status\":\"\",\"lastUrl\":\"\","
            "\"lastError\":\"\",\"history\":null,\"minSeconds\":0}\n");
  // Stopping with nothing to stop is not an error.
  auto stop = post("/api/stop-source", "");
  EXPECT_EQ(stop->status, 200);
  EXPECT_EQ(stop->body, "{\"stopping\":true}\n");
  importDoc();
  // The bodies get one step further each time: the first is over the size limit, the second has a
  // text where a number belongs, and the third decodes but finds no browser to start.
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"{\"kind\":\"" + std::string(4100, 'a') + "\"}", 400, errorBody("http: request body too large")},
      {R"({"limit":"1"})", 400, ""},
      {R"({"limit":1,"interval":30})", 409, errorBody("Chrome/Edgeがありません")},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters, as the first body is more than 4100 bytes long.
    SCOPED_TRACE(c.body.substr(0, 40));
    auto res = post("/api/scan-source", c.body);
    EXPECT_EQ(res->status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(res->body, c.answer);
    }
  }
  // A history still null shows that the refused starts left nothing behind.
  EXPECT_TRUE(get("/api/source-status").find("\"history\":null") != std::string::npos) << "nothing started";
}

// A real browser scans the support card list of the fixture site.
class RealScanTest : public testing::RealStudioTest {
 protected:
  void SetUp() override {
    testing::RealStudioTest::SetUp();
    timings = testsupport::fastBrowserTimings();
    // Hands over a pointer to a member of this fixture, set before a test starts the browser.
    setBrowserTimingsForTest(&timings);
  }
  void TearDown() override {
    // The pointer is withdrawn before `timings` is destroyed along with the fixture.
    setBrowserTimingsForTest(nullptr);
    testing::RealStudioTest::TearDown();
  }
  browserTimings timings;
};

// Seeds one list page, scans it in the browser and follows each of its links into the status, the
// queue, the listing and the events.
TEST_F(RealScanTest, ASupportListingRegistersItsCardsAndQueuesItsTranscripts) {
  // Six links of different sorts: two cards, two transcripts, another list and a page on a foreign
  // host. The status text expected below counts five links, leaving out the foreign one, then two
  // transcripts and two cards; the list page falls into neither group.
  site().setPage("/jp/cards", testsupport::listingHTML("サポートカード一覧", {
                                                           {"/jp/cards/101", "カード百一"},
                                                           {"/jp/cards/102?from=list#top", "カード百二"},
                                                           {"/jp/transcript/7", "イベント七"},
                                                           {"/jp/transcript/1", "既存の話"},
                                                           {"/jp/events", "イベント一覧"},
                                                           {"https://elsewhere.example/jp/cards/5", "外部"},
                                                       }));
  Studio studio(folder, browserPath());
  // Page 1 is queued in advance, so its link on the list counts as already registered, and
  // transcript 7 is the new one.
  ASSERT_EQ(studio.importDoc(testing::ArchiveDoc().queue(1, "既存").str())->status, 200);
  ASSERT_EQ(studio.postJSON("/api/seed-materials", "{\"kind\":\"support\"}")->status, 200);
  // With a limit of 1 the scan ends after the list page itself, so the cards it finds are
  // registered but not visited.
  auto res = studio.postJSON("/api/scan-source", R"({"limit":1,"interval":20,"kind":"support"})");
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, "{\"started\":true}\n");
  // The start is answered before the scan is over, and without this wait the status could still
  // say that it runs.
  studio.server.sourceDone->wait();

  std::string status = studio.client().Get("/api/source-status")->body;
  // The start time differs on each run, so the text is checked up to it and again after it.
  EXPECT_TRUE(startsWith(status, "{\"startedAt\":\"")) << status;
  EXPECT_TRUE(contains(status, "\"running\":false,\"done\":1,\"goal\":1,\"status\":\"正常終了\",\"lastUrl\":\"" +
                                   sourceURL("/jp/cards") + "\",\"lastError\":\"\"")) << status;
  EXPECT_TRUE(contains(status, "資料保存 1/1：表示リンク5・本文URL候補2（新規1/登録済1）・個別資料リンク2（新規資料2/登録済資料0）・分類外リンク0"))
      << status;
  // One imported page plus the newly found transcript 7 make 2.
  EXPECT_EQ(studio.client().Get("/api/stats")->body.find("\"queue\":2,") != std::string::npos, true);
  // Card 102 was linked with a query and a fragment, and is stored without either.
  std::string pages = studio.client().Get("/api/source-pages?kind=support")->body;
  EXPECT_TRUE(
      contains(pages, "\"items\":[{\"scanned\":true,\"title\":\"サポートカード一覧\",\"type\":\"support\",\"url\":\"" +
                          sourceURL("/jp/cards") +
                          "\"},{\"scanned\":false,\"title\":\"カード百一\",\"type\":\"support\",\"url\":\"" +
                          sourceURL("/jp/cards/101") +
                          "\"},{\"scanned\":false,\"title\":\"カード百二\",\"type\":\"support\",\"url\":\"" +
                          sourceURL("/jp/cards/102") + "\"}]"))
      << pages;
  auto events = studio.client().Get("/api/events?q=%E3%82%A4%E3%83%99%E3%83%B3%E3%83%88%E4%B8%83")->body;  // イベント七
  // The title of the transcript is the text of its link on the list page.
  EXPECT_TRUE(contains(events, "\"url\":\"" + transcriptURL(7) + "\",\"title\":\"イベント七\"")) << events;
  EXPECT_TRUE(fileExists(folder + "/last-visit.txt"));
}

}  // namespace
}  // namespace tov
