/*
 * Runs the diagnostic log against real files in a temporary folder and checks both the raw bytes
 * written and the entries read back. A fixed clock makes whole lines comparable. The cases cover
 * level selection, dropped entries, rotation at the size limit, damaged lines and concurrent
 * writers.
 */
#include "diag/diag_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "core/clock.h"
#include "core/files.h"

namespace tov {
namespace {

// Gives each test its own folder and a fixed time, and undoes both afterwards, since the clock
// override is shared by the whole process.
class diagLog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeUniqueFolder(systemTempDir(), "tov-diag-").value();
    // 2024-05-01T10:00:00Z
    setClockForTest([] { return TimePoint(std::chrono::seconds(1714557600)); });
  }
  void TearDown() override {
    setClockForTest(nullptr);
    std::filesystem::remove_all(dir_);
  }

  std::string current() const { return joinPath(dir_, "diagnostics.jsonl"); }
  std::string previous() const { return joinPath(dir_, "diagnostics.previous.jsonl"); }
  // A failed read yields a marker text, so a missing file shows up as a plain mismatch in the
  // comparison.
  std::string read(const std::string& path) const {
    auto r = readFile(path);
    return r.ok() ? *r : "<missing>";
  }
  // A file of exactly `size` bytes that begins with `head`.
  void makeFile(const std::string& path, std::string_view head, off_t size) const {
    // A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(atomicFile(path, head).ok());
    // Growing a file this way fills it with zero bytes, so a 16 MiB file needs no 16 MiB of
    // writing.
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
  }

  std::string dir_;
};

TEST_F(diagLog, MessageEntryTakesLevelFromMessage) {
  struct Case {
    std::string message;
    std::string line;
  };
  // The first three messages each hold one of the error markers. The last shows that <, > and &
  // are escaped in the file, although reading gives the original message back.
  const Case cases[] = {
      {"保存失敗：x",
       R"({"at":"2024-05-01T10:00:00Z","level":"error","category":"collection","message":"保存失敗：x"})"},
      {"安全停止：ページ相違",
       R"({"at":"2024-05-01T10:00:00Z","level":"error","category":"collection","message":"安全停止：ページ相違"})"},
      {"通信エラー",
       R"({"at":"2024-05-01T10:00:00Z","level":"error","category":"collection","message":"通信エラー"})"},
      {"取得開始：x",
       R"({"at":"2024-05-01T10:00:00Z","level":"info","category":"collection","message":"取得開始：x"})"},
      {"<a>&",
       R"({"at":"2024-05-01T10:00:00Z","level":"info","category":"collection","message":"\u003ca\u003e\u0026"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Each case starts without a file, so the content must be exactly one line.
    std::filesystem::remove(current());
    DiagLog log(dir_);
    log.log("collection", c.message);
    EXPECT_EQ(read(current()), c.line + "\n");
    auto entries = log.readAll();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, c.message);
  }
}

TEST_F(diagLog, DetailEntryHasCompactDetailsAndNoMessage) {
  DiagLog log(dir_);
  log.detail("http-error", "warning",
             R"({ "method": "POST", "route": "/api/start", "status": 403, "reason": "token" })");
  // The spaces between the JSON tokens passed in are gone, both in the file and in the entry read
  // back.
  const std::string details = R"({"method":"POST","route":"/api/start","status":403,"reason":"token"})";
  EXPECT_EQ(read(current()),
            R"({"at":"2024-05-01T10:00:00Z","level":"warning","category":"http-error","details":)" +
                details + "}\n");
  auto entries = log.readAll();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (DiagnosticEntry{"2024-05-01T10:00:00Z", "warning", "http-error", "", details}));
}

TEST_F(diagLog, EntryWithBrokenDetailsIsDropped) {
  DiagLog log(dir_);
  // The JSON stops before its value. The check runs before the file is touched, so not even an
  // empty file appears.
  log.detail("update", "info", R"({"file":)");
  EXPECT_FALSE(fileExists(current()));
}

TEST_F(diagLog, EmptyFolderDisablesTheLog) {
  DiagLog log("");
  log.log("collection", "取得開始：x");
  EXPECT_TRUE(log.readAll().empty());
}

TEST_F(diagLog, RotatesOnlyAboveThreshold) {
  const std::string fresh =
      R"({"at":"2024-05-01T10:00:00Z","level":"info","category":"import","message":"JSON取り込み成功：a.json"})"
      "\n";
  struct Case {
    off_t size;
    bool rotates;
  };
  // The limit itself is still allowed: 16777216 bytes stay in place and 16777217 rotate. The size
  // is taken before the append, so the first case ends above the limit without rotating.
  const Case cases[] = {{DiagLog::kRotateBytes, false}, {DiagLog::kRotateBytes + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    makeFile(current(), "old-current\n", c.size);
    // The text is 13 bytes long, so this file keeps its exact content.
    makeFile(previous(), "old-previous\n", 13);
    DiagLog log(dir_);
    log.log("import", "JSON取り込み成功：a.json");

    struct stat st;
    ASSERT_EQ(::stat(current().c_str(), &st), 0);
#ifndef _WIN32  // Windows has no modes: files take the rights of their folder
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    // Rotation replaces the older previous file: the large file now bears that name at full size,
    // and the current one holds just the new line.
    if (c.rotates) {
      EXPECT_EQ(read(current()), fresh);
      ASSERT_EQ(::stat(previous().c_str(), &st), 0);
      EXPECT_EQ(st.st_size, c.size);
      EXPECT_EQ(read(previous()).substr(0, 12), "old-current\n");
    } else {
      // Without rotation the current file grows by one line and the previous one is untouched.
      EXPECT_EQ(static_cast<off_t>(st.st_size), c.size + static_cast<off_t>(fresh.size()));
      EXPECT_EQ(read(previous()), "old-previous\n");
    }
  }
}

#ifndef _WIN32  // Windows has no modes: files take the rights of their folder
TEST_F(diagLog, NewFileHasMode0600) {
  DiagLog log(dir_);
  log.log("workflow", "開始");
  struct stat st;
  ASSERT_EQ(::stat(current().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
#endif

// Entries from the previous file must come first, and a damaged line must cost only itself.
TEST_F(diagLog, ReadAllSkipsGarbageAndKeepsFileOrder) {
  // Two of these four lines yield entries; the plain text fails to parse and the blank line is
  // passed over.
  ASSERT_TRUE(atomicFile(previous(),
                         "{\"at\":\"t1\",\"level\":\"info\",\"category\":\"a\",\"message\":\"one\"}\n"
                         "not json\n"
                         "\n"
                         "{\"at\":\"t2\",\"level\":\"info\",\"category\":\"a\",\"details\":[1,{\"x\":\"\"}]}\n")
                  .ok());
  // The first line breaks off inside a string and the second is valid JSON but no object, so both
  // are skipped. The unknown "extra" field is ignored, and the last line counts although no
  // newline ends it.
  ASSERT_TRUE(atomicFile(current(),
                         "{\"at\":\"t3\",\"level\":\"warn\n"
                         "[1,2]\n"
                         "{\"at\":\"t4\",\"level\":\"error\",\"category\":\"b\",\"message\":\"m\",\"extra\":1}\n"
                         "{\"at\":\"t5\",\"level\":\"info\",\"category\":\"b\",\"message\":\"tail\"}")
                  .ok());
  DiagLog log(dir_);
  // Details come back as raw JSON text, not as a decoded value.
  std::vector<DiagnosticEntry> want = {
      {"t1", "info", "a", "one", ""},
      {"t2", "info", "a", "", R"([1,{"x":""}])"},
      {"t4", "error", "b", "m", ""},
      {"t5", "info", "b", "tail", ""},
  };
  EXPECT_EQ(log.readAll(), want);
}

TEST_F(diagLog, ConcurrentWritersProduceWholeLines) {
  // The assertions below do not look at times, so the fixed clock is not needed.
  setClockForTest(nullptr);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  DiagLog log(dir_);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; `log` is shared
    // by reference on purpose.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The thread and loop numbers make every message unique, so a lost or repeated line shows
        // in the set.
        log.log("collection", "取得開始：" + std::to_string(t) + "-" + std::to_string(i) +
                                  std::string(200, 'x'));
      }
    });
  }
  // All writers must finish before the log is read and counted.
  for (auto& th : threads) th.join();

  auto entries = log.readAll();
  std::set<std::string> messages;
  for (const auto& e : entries) messages.insert(e.message);
  // 8 × 200 = 1600 entries are expected. Lines mixed together would fail to decode and lower the
  // count.
  EXPECT_EQ(entries.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(messages.size(), size_t{kThreads * kPerThread});
  std::string text = read(current());
  // The lines add up to well under 16 MiB, so no rotation happens and the current file holds all
  // 1600.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kThreads * kPerThread);
}

}  // namespace
}  // namespace tov
