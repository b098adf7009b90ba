/*
 * Runs full backups on real files in a data folder and checks the summary, the bytes on disk, the
 * log entry and the files left behind. The backup tests set `arc`, call backup() and then list
 * both folders, so a stray temporary file shows up as an extra name. Where the file name must be
 * known or must clash, the clock is fixed first, since the name comes from the current time. The
 * last test needs no archive: it puts unusable files where a note would be and reads them.
 */
#include "backup/backup.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "archive/document_note.h"
#include "backup/export.h"
#include "backup/test_archive.h"
#include "core/hash.h"
#include "core/text.h"
#include "registry/registry_records.h"

namespace tov {
namespace {

using namespace tov::testing;

const TimePoint kNoon = TimePoint(std::chrono::seconds(1714557600));  // 2024-05-01T10:00:00Z

class BackupTest : public DataFolder {
 protected:
  // The log is made from the inherited `folder`, so the base set-up runs first.
  void SetUp() override {
    DataFolder::SetUp();
    diag = std::make_unique<DiagLog>(folder);
  }
  Result<BackupSummary> backup() { return saveFullBackupLocal(folder, mu, arc, *diag); }

  std::string backupDir() { return joinPath(folder, kBackupFolder); }

  // The backups, and temporary files in the backup and data folders.
  std::vector<std::string> backupFiles() {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
      while (dirent* e = readdir(d)) {
        // In the data folder only temporary files count; whatever else lies there would upset the
        // expected lists.
        if (startsWith(e->d_name, ".tov-")) names.emplace_back(e->d_name);
      }
      closedir(d);
    }
    // opendir returns null when the backup folder does not exist, which then simply adds no names.
    if (DIR* d = opendir(backupDir().c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.' || startsWith(e->d_name, ".tov-")) names.emplace_back(e->d_name);
      }
      closedir(d);
    }
    // readdir promises no order, so the names are sorted to be comparable with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::shared_mutex mu;
  std::shared_ptr<Archive> arc;
  std::unique_ptr<DiagLog> diag;
};

const Json kSources = arr({sourcePageRow("https://x/jp/character/1", "a", "character"),
                           sourcePageRow("https://x/jp/character/2", "b", "character")});

TEST_F(BackupTest, SavesTheExportAndProvesItByReadingItBack) {
  ImportResult imported =
      import(document(3, {{"completed", arr({transcriptURL(3)})},
                          {"records", arr({compactRecord(3, "表示中")})},
                          {"sourceQueue", kSources},
                          {"sourceScans", obj({{"https://x/jp/character/1", obj({{"scanned", 3}})}})}}));
  arc = imported.arc;
  // The document has one completed page and one record, while the summary below expects two of
  // each; the second comes from this step.
  collect(*arc, imported.active, 1);
  setClockForTest([] { return kNoon; });

  auto s = backup();
  ASSERT_TRUE(s.ok()) << s.error().message();
  const std::string name = "Tolvane_Studio_full_backup_20240501T100000.000000000Z.json";
  EXPECT_EQ(s->filename, name);
  EXPECT_EQ(s->path, joinPath(backupDir(), name));
  std::string onDisk = *readFile(s->path);
  // A fresh export of the unchanged archive must equal the file byte for byte, so the backup adds
  // nothing of its own.
  EXPECT_EQ(onDisk, *exportArchive(arc.get()));
  EXPECT_EQ(s->sha256, sha256Hex(onDisk));
  EXPECT_EQ(s->bytes, static_cast<int64_t>(onDisk.size()));
  JsonWriter w;
  toJson(w, *s);
  JsonWriter quotedPath;  // a Windows path carries backslashes, escaped in JSON
  quotedPath.string(s->path);
  // Comparing the whole text also pins the order of the keys and that numbers are written without
  // quotes.
  EXPECT_EQ(w.str(), "{\"bytes\":" + std::to_string(onDisk.size()) + ",\"completed\":2,\"filename\":\"" + name +
                         "\",\"path\":" + quotedPath.str() + ",\"queue\":3,\"records\":2,\"saved\":true,\"sha256\":\"" +
                         s->sha256 + "\",\"sourcePages\":2,\"sourceScans\":1,\"verified\":true}");
  // Beside it, the note a later fixity check compares the file with.
  const std::string note = "Tolvane_Studio_full_backup_20240501T100000.000000000Z.fixity.json";
  // Both names agree up to "Z.", and "f" sorts before "j", so the note comes first.
  EXPECT_EQ(backupFiles(), (std::vector<std::string>{note, name}));
  auto noted = readDocumentNote(backupNoteFile(s->path));
  ASSERT_TRUE(noted.has_value());
  EXPECT_EQ(noted->sha256, s->sha256);
  EXPECT_EQ(noted->bytes, s->bytes);
  EXPECT_EQ(noted->records, 2);

  std::vector<DiagnosticEntry> entries = diag->readAll();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].category, "full-backup-local");
  EXPECT_EQ(entries[0].level, "info");
  EXPECT_EQ(entries[0].details, "{\"bytes\":" + std::to_string(onDisk.size()) +
                                    ",\"completed\":2,\"queue\":3,\"records\":2,\"result\":\"verified\",\"sha256\":\"" +
                                    s->sha256 + "\"}");
}

TEST_F(BackupTest, BackupsInQuickSuccessionGetTheirOwnNamesAndAClashIsRefused) {
  arc = import(document(2)).arc;
  // The declarators are evaluated in order: the first backup has finished before the second
  // starts, and only the time in the name can tell them apart.
  auto first = backup(), second = backup();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->filename, second->filename);
  auto withNote = [](const std::string& name) {
    return std::vector<std::string>{name.substr(0, name.size() - 5) + ".fixity.json", name};
  };
  // Taking the smaller name first gives the sorted order of backupFiles() without assuming which
  // backup has it.
  std::vector<std::string> expected = withNote(std::min(first->filename, second->filename));
  for (auto& n : withNote(std::max(first->filename, second->filename))) expected.push_back(n);
  EXPECT_EQ(backupFiles(), expected);

  setClockForTest([] { return kNoon; });
  auto third = backup();
  ASSERT_TRUE(third.ok());
  // The marker text replaces the third backup's content, so a later backup that overwrote the file
  // would be noticed.
  ASSERT_TRUE(atomicFile(third->path, "kept").ok());
  // The clock still stands at the same instant, so this attempt arrives at the third backup's
  // name.
  EXPECT_EQ(backup().error().message(), "同名バックアップが存在します。上書きはしません");
  EXPECT_EQ(*readFile(third->path), "kept");
  // 3 backups with 3 notes make 6. The refused attempt had already written its export to a
  // temporary file, so the count also shows that this was removed.
  EXPECT_EQ(backupFiles().size(), 6u);  // three backups and their notes: no temporary file anywhere
}

TEST_F(BackupTest, RefusalsNameTheFailedStep) {
  // Decodes the same bad JSON into the same type to get the expected message, so the decoder's
  // wording is not repeated here.
  auto decodeError = [](const std::string& json, auto* value) { return json::decodeRaw(json, value).message(); };
  std::vector<SourcePage> pages;
  std::map<std::string, ScanEntry> scans;
  const Json badPages = arr({obj({{"url", 5}})});
  const Json badScans = obj({{"u", obj({{"scanned", "many"}})}});
  struct Case {
    std::string name;
    std::string doc;  // empty: no archive
    bool backupFolderIsAFile;
    std::string error;
    // 0 when the step fails before the file gets its name. 1 when decoding the pages or scans
    // fails: that error is returned after naming but before the note is written, so the backup
    // stays alone.
    size_t filesLeft;
  } cases[] = {
      {"no archive", "", false, "未取込", 0},
      {"folder cannot be made", document(1), true,
       "ローカル保存失敗: mkdir " + joinPath(folder, kBackupFolder) + ": not a directory", 0},
      {"unreadable source pages", document(1, {{"sourceQueue", badPages}}), false,
       "資料ページ検証失敗: " + decodeError(badPages.str(), &pages), 1},
      {"unreadable scan results", document(1, {{"sourceScans", badScans}}), false,
       "走査履歴検証失敗: " + decodeError(badScans.str(), &scans), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, be it a directory with a backup or the plain file made
    // below.
    std::filesystem::remove_all(backupDir());
    if (c.backupFolderIsAFile) {
      // A plain file in the folder's place makes creating the folder fail.
      ASSERT_TRUE(atomicFile(backupDir(), "x").ok());
    }
    arc = c.doc.empty() ? nullptr : import(c.doc).arc;
    EXPECT_EQ(backup().error().message(), c.error);
    if (!c.backupFolderIsAFile) {
      EXPECT_EQ(backupFiles().size(), c.filesLeft);
    }
    if (c.doc.empty()) {
      // The missing archive is refused before the backup folder is made.
      EXPECT_FALSE(fileExists(backupDir()));
    }
  }
}

TEST_F(BackupTest, ANoteThatIsNoNoteReadsAsNoneWithoutHanging) {
  // The 20,000 brackets are balanced, so the nesting depth is the only unusual thing about this
  // text.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  const std::string huge = "{\"sha256\":\"" + std::string(100 * 1024, 'a') + "\"}";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  std::vector<Case> cases = {
      {"folder", [](const std::string& p) { ASSERT_TRUE(std::filesystem::create_directory(p)); }},
      {"deep nesting", [&](const std::string& p) { ASSERT_TRUE(atomicFile(p, deep).ok()); }},
      {"oversized", [&](const std::string& p) { ASSERT_TRUE(atomicFile(p, huge).ok()); }},
      {"wrong types", [](const std::string& p) { ASSERT_TRUE(atomicFile(p, "{\"bytes\":\"x\"}").ok()); }},
  };
#ifndef _WIN32
  // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never reaches
  // an end. A reader that treated either as an ordinary file would hang here instead of failing.
  cases.push_back({"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }});
  cases.push_back(
      {"link to the zero device", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = joinPath(folder, std::string("note-") + c.name + ".fixity.json");
    c.make(path);
    EXPECT_FALSE(readDocumentNote(path).has_value());
  }
}

}  // namespace
}  // namespace tov
