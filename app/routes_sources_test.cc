// The source registry routes through the real server on a loopback port:
// registration, the listing and the material entry points, with their
// refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "app/routes.h"
#include "app/server.h"
#include "archive/audit_log.h"
#include "archive/delta_log.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/text.h"
#include "core/urls.h"

namespace tov {
namespace {

namespace fs = std::filesystem;

const std::string kToken = "00112233445566778899aabbccddeeff0011223344556677";

std::string site(std::string_view path) { return sourceOrigin() + std::string(path); }
std::string url(int n) { return site("/jp/transcript/" + std::to_string(n)); }
std::string errorBody(const std::string& message) { return "{\"error\":\"" + message + "\"}\n"; }

class SourceRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tov-srcroutes-XXXXXX").string();
    folder = ::mkdtemp(tmpl.data());
    server = std::make_unique<Server>(folder, kToken, "");
    ASSERT_TRUE(server->listen(0, buildRoutes(*server)).ok());
    port = std::stoi(server->address.substr(server->address.find(':') + 1));
    serving = std::thread([this] { (void)server->serve(); });
  }
  void TearDown() override {
    server->stopListening();
    serving.join();
    fs::remove_all(folder);
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_default_headers({{"X-Tov-Token", kToken}});
    return c;
  }
  httplib::Result post(const std::string& path, const std::string& body) {
    return client().Post(path.c_str(), body, "application/json");
  }
  std::string get(const std::string& path) { return client().Get(path.c_str())->body; }

  // Imports a document with two pages, the second collected.
  void importDoc() {
    doc = "{\"queue\":[{\"title\":\"a\",\"url\":\"" + url(1) + "\"},{\"title\":\"b\",\"url\":\"" + url(2) +
          "\"}],\"completed\":[\"" + url(2) + "\"],\"records\":[{\"url\":\"" + url(2) +
          "\",\"jpLines\":[\"x\"],\"branch\":\"表示中\"}]}";
    auto res = client().Post("/api/import", httplib::MultipartFormDataItems{{"file", doc, "a.json", "application/json"}});
    ASSERT_EQ(res->status, 200) << res->body;
  }
  std::string overlayPath() { return activeFile(folder, server->active, ".metadata.json"); }
  std::string figure(const std::string& stats, const std::string& key) {
    size_t at = stats.find("\"" + key + "\":");
    return at == std::string::npos ? "" : stats.substr(at, stats.find_first_of(",}", at) - at);
  }

  std::string folder, doc;
  std::unique_ptr<Server> server;
  int port = 0;
  std::thread serving;
};

TEST_F(SourceRoutesTest, RegistrationKeepsObservationsAndTheSnapshot) {
  importDoc();
  {
    // Page 1 collected and branch-audited since the import.
    std::unique_lock lock(server->mu);
    Record r;
    r.url = url(1);
    r.jpLines = {"こんにちは"};
    r.branch = "表示中";
    ASSERT_TRUE(server->appendDelta(url(1), {r}, "t").ok());
    ASSERT_TRUE(applyDelta(*server->arc, url(1), {r}, "t").ok());
    r.branch = "結果1";
    BranchAuditDelta audit{url(1), "t", "s", {1, 2}, {1}, "", {r}};
    ASSERT_TRUE(appendBranchDelta(folder, server->active, audit).ok());
    ASSERT_TRUE(applyBranchAuditDelta(server->arc.get(), audit).ok());
  }
  std::string before = get("/api/stats");
  ASSERT_EQ(figure(before, "branchAudits"), "\"branchAudits\":1");

  auto res = post("/api/register-character", "{\"url\":\"" + site("/jp/character/5/") + "\",\"name\":\"花子\"}");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"created\":true,\"key\":\"tov_character_5\",\"status\":\"DB未照合・発話者未確定\"}\n");
  res = post("/api/register-source", "{\"url\":\"" + site("/jp/events/3") + "\",\"title\":\"夏\",\"kind\":\"event\"}");
  EXPECT_EQ(res->body, errorBody("Tolvaneサイトの資料一覧/詳細URLとタイトルを指定してください"));
  res = post("/api/register-source", "{\"url\":\"" + site("/jp/events/3") + "\",\"title\":\"夏祭り\",\"kind\":\"event\"}");
  EXPECT_EQ(res->body, "{\"created\":true,\"url\":\"" + site("/jp/events/3") + "\"}\n");

  std::string after = get("/api/stats");
  for (const char* key : {"records", "branchAudits", "done", "queue"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(figure(after, key), figure(before, key));
  }
  EXPECT_EQ(figure(after, "people"), "\"people\":1");
  EXPECT_EQ(*readFile(joinPath(folder, server->active + ".json")), doc);
  EXPECT_TRUE(contains(after, "\"sha256\":\"" + sha256Hex(doc) + "\""));

  EXPECT_EQ(get("/api/source-pages?q=%E5%A4%8F&kind=scenario"),
            "{\"byType\":{\"character\":1,\"other\":0,\"scenario\":1,\"support\":0},\"items\":[{\"scanned\":false,"
            "\"title\":\"夏祭り\",\"type\":\"scenario\",\"url\":\"" + site("/jp/events/3") +
                "\"}],\"queued\":2,\"scanned\":0,\"scannedByType\":{\"character\":0,\"other\":0,\"scenario\":0,"
                "\"support\":0},\"total\":1}\n");
}

TEST_F(SourceRoutesTest, BadRegistrationsAreRefusedAndStoreNothing) {
  EXPECT_EQ(post("/api/register-source", "{\"url\":\"" + site("/jp/cards") + "\",\"title\":\"一覧\",\"kind\":\"support\"}")->body,
            errorBody("先に原典JSONを取り込んでください"));
  EXPECT_EQ(get("/api/source-pages"), "{\"items\":[],\"total\":0}\n");
  importDoc();
  std::string name91, title151;
  for (int i = 0; i < 91; ++i) name91 += "名";
  for (int i = 0; i < 151; ++i) title151 += "題";
  const std::string character = "人物URLは /jp/character/数字、名前は2～90文字で指定してください";
  const std::string source = "Tolvaneサイトの資料一覧/詳細URLとタイトルを指定してください";
  auto person = [](const std::string& u, const std::string& n) { return "{\"url\":\"" + u + "\",\"name\":\"" + n + "\"}"; };
  auto page = [](const std::string& u, const std::string& t, const std::string& k) {
    return "{\"url\":\"" + u + "\",\"title\":\"" + t + "\",\"kind\":\"" + k + "\"}";
  };
  struct Case {
    std::string name, path, body;
    int status;
    std::string answer;  // empty: only the status is checked
  } cases[] = {
      {"body over 4096 bytes", "/api/register-character", person(site("/jp/character/1"), std::string(4100, 'a')), 400,
       errorBody("http: request body too large")},
      {"broken JSON", "/api/register-source", "{\"url\":", 400, ""},
      {"empty body", "/api/register-source", "", 400, errorBody("EOF")},
      {"name of 1", "/api/register-character", person(site("/jp/character/1"), "花"), 400, errorBody(character)},
      {"name of 91", "/api/register-character", person(site("/jp/character/1"), name91), 400, errorBody(character)},
      {"title of 151", "/api/register-source", page(site("/jp/cards"), title151, "support"), 400, errorBody(source)},
      {"query", "/api/register-source", page(site("/jp/cards?x=1"), "一覧", "support"), 400, errorBody(source)},
      {"transcript URL", "/api/register-source", page(url(1), "一覧", "support"), 400, errorBody(source)},
      {"unknown kind", "/api/register-source", page(site("/jp/cards"), "一覧", "card"), 400,
       errorBody("資料の分類が不正です")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = post(c.path, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (!c.answer.empty()) EXPECT_EQ(res->body, c.answer);
  }
  {
    std::unique_lock lock(server->mu);
    server->run.Running = true;
  }
  for (const char* path : {"/api/register-character", "/api/register-source"}) {
    auto res = post(path, person(site("/jp/character/1"), "花子"));
    EXPECT_EQ(res->status, 409);
    EXPECT_EQ(res->body, errorBody("別の処理が実行中です"));
  }
  EXPECT_EQ(post("/api/seed-materials", "")->body, errorBody("走査・収集・終了中は資料一覧を登録できません"));
  EXPECT_EQ(post("/api/recheck-materials", "")->body, errorBody("処理中は一覧入口を再点検できません"));
  EXPECT_FALSE(fileExists(overlayPath()));
}

TEST_F(SourceRoutesTest, MaterialEntryPointsAreSeededOnceAndRequeued) {
  importDoc();
  auto first = post("/api/seed-materials", "");
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(std::count(first->body.begin(), first->body.end(), '{'), 3) << first->body;
  EXPECT_TRUE(startsWith(first->body, "{\"existing\":[],\"new\":[{\"url\":\"" + site("/jp/cards") + "\""));
  auto second = post("/api/seed-materials", "{}");
  EXPECT_EQ(second->body, "{\"existing\":[{\"url\":\"" + site("/jp/cards") +
                              "\",\"title\":\"サポートカード一覧\",\"type\":\"support\"},{\"url\":\"" +
                              site("/jp/events") + "\",\"title\":\"イベントシナリオ一覧\",\"type\":\"scenario\"}],"
                              "\"new\":[]}\n");
  auto bad = post("/api/seed-materials", "{\"kind\":\"other\"}");
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, errorBody("自動登録する資料分類が不正です"));
  std::string log = *readFile(joinPath(folder, "diagnostics.jsonl"));
  EXPECT_TRUE(contains(log, "\"category\":\"error\",\"message\":\"資料一覧の自動登録失敗: 自動登録する資料分類が不正です\""))
      << log;
  EXPECT_TRUE(contains(log, "\"category\":\"material-entrypoints\",\"details\":{\"added\":[")) << log;

  auto recheck = post("/api/recheck-materials", "");
  EXPECT_EQ(recheck->body, "{\"requeued\":[]}\n");
  EXPECT_TRUE(contains(*readFile(joinPath(folder, "diagnostics.jsonl")),
                       "\"category\":\"material-index-recheck\",\"details\":{\"requeued\":[]}"));
}

}  // namespace
}  // namespace tov
