// The archive routes through the real server on a loopback port: import,
// restart, status, record, page list and the diagnostic export.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <shared_mutex>
#include <thread>

#include "app/routes.h"
#include "app/server.h"
#include "app/testing/studio_fixture.h"
#include "archive/delta_log.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/text.h"

namespace tov {
namespace {

using testing::errorBody;

namespace fs = std::filesystem;

const std::string& kToken = testing::kTestToken;

using testing::arr;
using testing::ArchiveDoc;
using testing::obj;
using testing::transcriptURL;

// Indented, as an export is: the snapshot keeps these bytes, the record
// answer is compact.
std::string sampleDoc() {
  // Two queued pages, of which page 2 is completed and has the one record, while page 1 belongs to
  // the one character. The figures expected below follow from this: queue 2, done 1, pending 1,
  // records 1, people 1.
  return ArchiveDoc()
      .queue(1, "春 の 話")
      .queue(2, "b")
      .completed(2)
      .record(obj({{"url", transcriptURL(2)}, {"jpLines", arr({"x"})}, {"branch", "表示中"}}))
      .set("settings", obj({{"z", 1}, {"a", arr({true})}}))
      .character("k", "花子")
      .owners(transcriptURL(1), {"k"})
      .str(/*indent=*/true);
}

using testing::Studio;

// Gives each test a data folder of its own. The tests make the Studio themselves, so one test can
// start several in turn on the same folder, which is how a restart is played.
class ArchiveRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = makeUniqueFolder(systemTempDir(), "tov-arcroutes-").value();
  }
  // The Studio is a local of the test body, so it has been destroyed by the time its folder is
  // removed.
  void TearDown() override { fs::remove_all(folder); }
  std::string folder;
};


// Imports with one server, ends it, and starts a second on the same folder, which has nothing but
// the files to load from.
TEST_F(ArchiveRoutesTest, ImportThenRestartKeepsFiguresAndTheSnapshotBytes) {
  std::string doc = sampleDoc();
  std::string statsBefore;
  std::string snapshot;
  {
    Studio studio(folder);
    auto res = studio.importDoc(doc);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    // Cuts the snapshot's name out of the answer by length: "snapshot-" is 9 characters, then come
    // 25, one and 12 more, 47 in all. A change to the form of the name must be followed here.
    snapshot = res->body.substr(res->body.find("snapshot-"), 9 + 25 + 1 + 12);
    EXPECT_EQ(res->body, "{\"completed\":1,\"queue\":2,\"records\":1,\"sha256\":\"" + sha256Hex(doc) +
                             "\",\"snapshot\":\"" + snapshot + "\"}\n");
    // Kept from before the restart because the source name differs: first the uploaded file's
    // name, afterwards the snapshot's file name.
    statsBefore = studio.client().Get("/api/stats")->body;
  }
  EXPECT_EQ(*readFile(joinPath(folder, snapshot + ".json")), doc);
  Studio again(folder);
  ASSERT_TRUE(again.loadError.ok()) << again.loadError.message();
  std::string stats = again.client().Get("/api/stats")->body;
  for (const char* figure : {"\"queue\":2", "\"done\":1", "\"pending\":1", "\"records\":1", "\"people\":1",
                             "\"active\":true"}) {
    EXPECT_TRUE(contains(stats, figure)) << figure << " in " << stats;
  }
  // The hash is taken over the snapshot file as it lies on disk, so it also shows that the loaded
  // archive is that file.
  EXPECT_TRUE(contains(stats, "\"sha256\":\"" + sha256Hex(*readFile(joinPath(folder, snapshot + ".json"))) + "\""));
  EXPECT_TRUE(contains(stats, "\"source\":\"" + snapshot + ".json\""));
  EXPECT_TRUE(contains(statsBefore, "\"source\":\"archive.json\""));
  EXPECT_TRUE(contains(stats, "\"status\":\"待機中\""));

  // Page 1 alone belongs to 花子, so one item is found. It is not completed, hence "saved" is false.
  auto events = again.client().Get("/api/events?q=%E8%8A%B1%E5%AD%90");  // 花子
  EXPECT_EQ(events->body, "{\"items\":[{\"url\":\"" + transcriptURL(1) +
                              "\",\"title\":\"春 の 話\",\"name\":\"花子\",\"saved\":false}],\"total\":1}\n");
  EXPECT_EQ(again.client().Get("/api/characters")->body, "{\"names\":[\"花子\"]}\n");
}

// Sends one bad upload after another to a server that holds an archive, then a good one during a
// run, and checks at the end that the catalog, the counts and the folder are as before.
TEST_F(ArchiveRoutesTest, ImportRefusalsLeaveTheArchiveInPlace) {
  Studio studio(folder);
  ASSERT_EQ(studio.importDoc(sampleDoc())->status, 200);
  // The catalog names the snapshot in use, so unchanged bytes here mean that no refused import was
  // put in place.
  std::string active = *readFile(joinPath(folder, "active.json"));

  struct Case {
    std::string name;
    std::function<httplib::Result()> send;
    int status;
    // An empty body in a case means that the status alone is checked.
    std::string body;
  } cases[] = {
      {"broken JSON", [&] { return studio.importDoc("{\"queue\": ["); }, 400, ""},
      {"wrong field", [&] { return studio.importDoc(sampleDoc(), "other"); }, 400, errorBody("http: no such file")},
      {"not multipart", [&] { return studio.client().Post("/api/import", sampleDoc(), "application/json"); }, 400,
       errorBody("request Content-Type isn't multipart/form-data")},
      {"no queue", [&] { return studio.importDoc("{}"); }, 400, errorBody("登録URLの一覧（項目「queue」）がないか、形が違います")},
      {"null document", [&] { return studio.importDoc("null"); }, 400, errorBody("登録URLの一覧（項目「queue」）がないか、形が違います")},
      {"text field named file", [&] { return studio.importDoc(sampleDoc(), "file", ""); }, 400,
       errorBody("http: no such file")},
      {"empty file", [&] { return studio.importDoc(""); }, 400,
       errorBody("JSON読み込み失敗: JSON構文エラー: 中身がありません（1行1列）")},
      {"deep nesting",
       [&] { return studio.importDoc("{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}"); }, 400,
       errorBody("JSON読み込み失敗: JSON構文エラー: 入れ子が深すぎます（10000段まで）")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = c.send();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body);
    }
  }
  {
    // The lock must be gone before the next upload, because the handler takes the same mutex to
    // see whether a run is on, and would wait for this thread.
    std::unique_lock lock(studio.server.mu);
    studio.server.run.Running = true;
  }
  auto busy = studio.importDoc(sampleDoc());
  EXPECT_EQ(busy->status, 409);
  EXPECT_EQ(busy->body, errorBody("収集・資料走査・終了中は取り込めません"));
  EXPECT_EQ(*readFile(joinPath(folder, "active.json")), active);
  EXPECT_TRUE(contains(studio.client().Get("/api/stats")->body, "\"queue\":2"));
  for (const auto& f : fs::directory_iterator(folder)) {
    EXPECT_FALSE(startsWith(f.path().filename().string(), ".tov-")) << "a refused import leaves no temporary file";
  }
}

// The status answer's "sha256", through a client that gives up after 5 s:
// empty when no answer came.
std::string statusSHA(Studio& studio) {
  auto c = studio.client();
  // Without the limit, a reader blocked by an import would hang the test instead of failing it.
  c.set_read_timeout(std::chrono::seconds(5));
  auto res = c.Get("/api/stats");
  if (!res) return "";
  size_t at = res->body.find("\"sha256\":\"");
  // The searched text is 10 characters long, so the hash starts at offset 10 and runs for 64 hex
  // digits.
  return at == std::string::npos ? "none" : res->body.substr(at + 10, 64);
}

// Stops an import at two points, half received and fully prepared, and reads the status at both.
// The old hash must be answered until the swap and the new one after it, with no mixture of the
// two.
TEST_F(ArchiveRoutesTest, ReadersAnswerWhileAnImportArrivesAndIsBuiltAndSeeOneArchive) {
  Studio studio(folder);
  const std::string first = sampleDoc(), second = ArchiveDoc::pages(3).set("completed", arr()).set("records", arr()).str();
  ASSERT_EQ(studio.importDoc(first)->status, 200);

  // `prepared` tells the test that the import has reached the swap, and `swap` lets the import go
  // on.
  std::promise<void> prepared, swap;
  std::shared_future<void> swapAllowed = swap.get_future().share();
  // Set after the first import on purpose: a promise can be fulfilled once, so a second pass
  // through this hook would throw.
  studio.server.beforeArchiveSwapForTest = [&] {
    prepared.set_value();
    swapAllowed.wait();
  };
  testing::HeldUpload upload(studio, "/api/import", second);
  // The temporary file shows that the server has begun to receive the upload, so the status below
  // is really read in the middle of it.
  ASSERT_TRUE(testing::waitForTempFile(folder));
  // Half the upload is in; the rest has not come.
  EXPECT_EQ(statusSHA(studio), sha256Hex(first));
  upload.release();
  prepared.get_future().wait();
  // Checked and built, not yet in place: readers still see the old archive whole.
  EXPECT_EQ(statusSHA(studio), sha256Hex(first));
  EXPECT_TRUE(contains(studio.client().Get("/api/stats")->body, "\"queue\":2"));
  // Must come before the wait for the upload's answer, since the import stands in the hook until
  // then.
  swap.set_value();
  ASSERT_EQ(upload.result()->status, 200) << upload.result()->body;
  EXPECT_EQ(statusSHA(studio), sha256Hex(second));
  EXPECT_TRUE(contains(studio.client().Get("/api/stats")->body, "\"queue\":3"));
}

// The run starts after the handler's first busy check has passed, so the refusal has to come from
// the second check at the swap.
TEST_F(ArchiveRoutesTest, AnImportMeetingARunAtTheSwapIsRefusedAndChangesNothing) {
  Studio studio(folder);
  ASSERT_EQ(studio.importDoc(sampleDoc())->status, 200);
  const std::string active = *readFile(joinPath(folder, "active.json"));
  studio.server.beforeArchiveSwapForTest = [&] {
    // Taking the write lock here works because the import does not hold the mutex while it calls
    // the hook.
    std::unique_lock lock(studio.server.mu);
    studio.server.run.Running = true;  // a collection run started meanwhile
  };
  auto busy = studio.importDoc(ArchiveDoc::pages(3).set("completed", arr()).set("records", arr()).str());
  EXPECT_EQ(busy->status, 409);
  EXPECT_EQ(busy->body, errorBody("収集・資料走査・終了中は取り込めません"));
  EXPECT_EQ(*readFile(joinPath(folder, "active.json")), active);
  // Counts the snapshots left in the folder. The first import made one, and a second would mean
  // that the refused import left its own behind.
  int snapshots = 0;
  for (const auto& f : fs::directory_iterator(folder)) {
    EXPECT_FALSE(startsWith(f.path().filename().string(), ".tov-")) << f.path();
    const std::string name = f.path().filename().string();
    snapshots += startsWith(name, "snapshot-") && !endsWith(name, ".import.json");  // notes beside them
  }
  EXPECT_EQ(snapshots, 1);
}

TEST_F(ArchiveRoutesTest, DocumentSizeLimitIsInclusive) {
  Studio studio(folder);
  // 350 MiB in bytes: 350 × 1024 × 1024 = 367001600.
  const size_t limit = 367001600;
  // A null queue is accepted where a missing one is refused, so the document can be almost all
  // padding.
  std::string doc = "{\"queue\":null,\"pad\":\"";
  // The 2 leaves room for the closing quote and brace, which brings the document to the limit
  // exactly.
  doc.append(limit - doc.size() - 2, 'a');
  doc += "\"}";
  ASSERT_EQ(doc.size(), limit);
  auto ok = studio.importDoc(doc);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body.substr(0, 200);
  // Inserted before the closing quote and brace, so the document stays valid JSON and is one byte
  // over the limit.
  doc.insert(doc.size() - 2, "a");
  auto over = studio.importDoc(doc);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->body, errorBody("350 MiBを超えるJSONは現版の検証対象外です"));
}

// Writes a journal beside the snapshot whose last line is cut short, then starts a server on the
// folder. The load must fail as a whole, the server must still answer, and the files must stay as
// they were.
TEST_F(ArchiveRoutesTest, CutThirdLogLineFailsStartUpLoadAndChangesNoFile) {
  std::string doc = ArchiveDoc::pages(3, "t", /*numbered=*/false).str();
  std::string active;
  {
    Studio studio(folder);
    ASSERT_EQ(studio.importDoc(doc)->status, 200);
    std::shared_lock lock(studio.server.mu);
    active = studio.server.active;
  }
  std::string log;
  for (int page = 1; page <= 3; ++page) {
    Record r;
    r.url = transcriptURL(page);
    r.jpLines = {"あいうえおかきくけこ"};
    JsonWriter w;
    toJson(w, Delta{transcriptURL(page), {r}, "2024-05-01T10:00:00Z"});
    log += page < 3 ? w.str() + "\n" : w.str().substr(0, 40);
  }
  ASSERT_TRUE(atomicFile(activeFile(folder, active, ".ndjson"), log).ok());
  // Maps each path to its bytes, so a file that is added, removed or changed shows up in one
  // comparison. The diagnostic log is left out, because a server start may write to it.
  auto snapshotFiles = [&] {
    std::map<std::string, std::string> files;
    for (const auto& f : fs::directory_iterator(folder)) {
      if (f.path().filename() != "diagnostics.jsonl") files[f.path().string()] = *readFile(f.path().string());
    }
    return files;
  };
  auto before = snapshotFiles();

  Studio studio(folder);
  ASSERT_FALSE(studio.loadError.ok());
  EXPECT_TRUE(startsWith(studio.loadError.message(), "journal 3行が破損: JSON構文エラー"))
      << studio.loadError.message();
  // The two whole lines are not used either: the archive counts as not loaded, and the error is
  // passed on in "lastError".
  std::string stats = studio.client().Get("/api/stats")->body;
  EXPECT_TRUE(contains(stats, "\"active\":false"));
  EXPECT_TRUE(contains(stats, "\"queue\":0"));
  EXPECT_TRUE(contains(stats, "\"lastError\":\"journal 3行が破損: ")) << stats;
  EXPECT_EQ(snapshotFiles(), before);
}

// A start-up that cannot read its catalog or its snapshot still gives a server that answers,
// without an archive and with the reason in its status.
TEST_F(ArchiveRoutesTest, StartUpWithAnEmptyCatalogOrADeeplyNestedSnapshotRunsWithoutArchive) {
  struct Case {
    std::string name, catalog, snapshot, want;
  } cases[] = {
      {"empty active.json", "", "", "JSON構文エラー: 中身がありません（1行1列）"},
      {"nested snapshot", testing::catalogText("snapshot-1"),
       ArchiveDoc()
           .set("queue", arr())
           .set("x", testing::verbatim(std::string(100000, '[') + std::string(100000, ']')))
           .str(),
       "JSON構文エラー: 入れ子が深すぎます（10000段まで）"},
  };
  // The cases share one folder and run in order. The first has no snapshot file, and the second
  // overwrites its empty catalog.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(atomicFile(joinPath(folder, "active.json"), c.catalog).ok());
    if (!c.snapshot.empty()) {
      ASSERT_TRUE(atomicFile(joinPath(folder, "snapshot-1.json"), c.snapshot).ok());
    }
    Studio studio(folder);
    EXPECT_EQ(studio.loadError.message(), c.want);
    std::string stats = studio.client().Get("/api/stats")->body;
    EXPECT_TRUE(contains(stats, "\"active\":false"));
    EXPECT_TRUE(contains(stats, "\"lastError\":\"" + c.want + "\"")) << stats;
  }
}

TEST_F(ArchiveRoutesTest, RecordAndDiagnosticsAnswers) {
  Studio studio(folder);
  auto c = studio.client();
  EXPECT_EQ(c.Get("/api/record?url=" + transcriptURL(1))->body, errorBody("原典JSONを先に読み込んでください"));
  // Asked before the import and again after it, since the scan summaries differ: {} without an
  // archive, null with an archive that has no scans.
  auto diag = c.Get("/api/diagnostics");
  EXPECT_EQ(diag->get_header_value("Content-Disposition"),
            "attachment; filename=\"Tolvane_Studio_diagnostic_log.json\"");
  EXPECT_TRUE(contains(diag->body, "\"sourceScanSummaries\":{}"));
  EXPECT_TRUE(contains(diag->body, "\"format\":\"Tolvane-Studio-Diagnostics-1\""));

  // A client may send a whole Windows path as the file name. Both the log and the status must show
  // just its last part.
  ASSERT_EQ(studio.importDoc(sampleDoc(), "file", "C:\\Users\\me\\archive.json")->status, 200);
  auto foreign = c.Get("/api/record?url=https://other.example/jp/transcript/1");
  EXPECT_EQ(foreign->status, 400);
  EXPECT_EQ(foreign->body, errorBody("URLが不正です"));
  // The trailing slash is not part of the stored URL, so this passes only if the route looks up
  // the canonical form.
  auto record = c.Get("/api/record?url=" + transcriptURL(2) + "/");
  EXPECT_EQ(record->body, "{\"branchAudits\":null,\"records\":[{\"url\":\"" + transcriptURL(2) +
                              "\",\"jpLines\":[\"x\"],\"branch\":\"表示中\"}],\"textRechecks\":[],\"url\":\"" +
                              transcriptURL(2) + "\"}\n");
  diag = c.Get("/api/diagnostics");
  EXPECT_TRUE(contains(diag->body, "\"sourceScanSummaries\":null"));
  EXPECT_TRUE(contains(diag->body, "\"message\":\"JSON取り込み成功：archive.json\"")) << "the base name, as `source`";
  EXPECT_TRUE(contains(c.Get("/api/stats")->body, "\"source\":\"archive.json\""));
  EXPECT_FALSE(contains(diag->body, "http-error")) << "failed record reads are not logged";
}

}  // namespace
}  // namespace tov
