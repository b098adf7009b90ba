#include "backup/backup.h"

#include <unistd.h>

#include <cerrno>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "archive/load_archive.h"
#include "backup/export.h"
#include "core/files.h"
#include "core/hash.h"
#include "registry/registry_records.h"

namespace tov {

namespace od = json::od;

void toJson(JsonWriter& w, const BackupSummary& s) {
  w.beginObject()
      .field("bytes", s.bytes)
      .field("completed", s.completed)
      .field("filename", s.filename)
      .field("path", s.path)
      .field("queue", s.queue)
      .field("records", s.records)
      .field("saved", true)
      .field("sha256", s.sha256)
      .field("sourcePages", s.sourcePages)
      .field("sourceScans", s.sourceScans)
      .field("verified", true)
      .endObject();
}

std::string backupFileName(TimePoint t) { return "Tolvane_Studio_full_backup_" + formatFileTime(t) + "Z.json"; }

namespace {

// The numbers a backup must keep when it is read back.
struct Counts {
  size_t queue = 0, completed = 0, records = 0;
  bool operator==(const Counts&) const = default;
};

Counts countsOf(const Archive& arc) { return {arc.Queue.size(), arc.Completed.size(), arc.Records.size()}; }

bool validJson(const Bytes& bytes) {
  od::parser parser;
  return !json::parseDocument(parser, bytes, [](od::value& v) { return json::validate(v); });
}

// The export as written: its file (not yet under its name), length and digest.
struct WrittenExport {
  TempFile file;
  size_t length = 0;
  std::string sha256;
};

// Step 1 and the writing of step 5: the export goes straight to a temporary
// file in the backup folder as it is made, so the archive and its export
// are never both held in memory. Only this step holds the read lock.
Result<WrittenExport> exportToFile(const std::string& dir, std::shared_mutex& mu, const std::shared_ptr<Archive>& arc) {
  std::shared_lock lock(mu);
  if (!arc) return Error::msg("未取込");
  auto file = TempFile::create(dir);
  if (!file.ok()) return errorf("ローカル保存失敗: %w", {file.error()});
  Sha256 sha;
  size_t length = 0;
  Error written = exportArchive(arc.get(), [&](std::string_view piece) {
    sha.update(piece);
    length += piece.size();
    return file->write(piece);
  });
  lock.unlock();
  if (!written) written = file->sync();
  if (written) return errorf("ローカル保存失敗: %w", {written});
  return WrittenExport{std::move(file).value(), length, sha.hex()};
}

// Steps 2 and 3 on the bytes written: the counts of the archive they make.
Result<Counts> checkBeforeSaving(const WrittenExport& ex) {
  auto bytes = readFileBytes(ex.file.path());
  if (!bytes.ok()) return errorf("保存前検査に失敗: %w", {bytes.error()});
  auto doc = std::make_shared<const Bytes>(std::move(bytes).value());
  auto before = loadArchive(doc);
  if (before.ok()) return countsOf(**before);
  // A document that is not JSON at all is refused with its own message.
  if (!validJson(*doc)) return Error::msg("バックアップJSONが不正のため保存しません");
  return errorf("保存前検査に失敗: %w", {before.error()});
}

// Step 5's naming: the written file takes `path` only when nothing has that
// name, so an existing backup is never replaced.
Error nameBackup(const WrittenExport& ex, const std::string& path) {
  if (::link(ex.file.path().c_str(), path.c_str()) == 0) return Error();
  if (errno == EEXIST) return Error::msg("同名バックアップが存在します。上書きはしません");
  return errorf("ローカル保存失敗: %w", {errnoError("link", path, errno)});
}

std::string diagDetails(const BackupSummary& s) {
  JsonWriter w;
  w.beginObject()
      .field("bytes", s.bytes)
      .field("completed", s.completed)
      .field("queue", s.queue)
      .field("records", s.records)
      .field("result", "verified")
      .field("sha256", s.sha256)
      .endObject();
  return w.take();
}

}  // namespace

Result<BackupSummary> saveFullBackupLocal(const std::string& folder, std::shared_mutex& mu,
                                          const std::shared_ptr<Archive>& arc, DiagLog& diag) {
  const std::string dir = joinPath(folder, kBackupFolder);
  TOV_ASSIGN_OR_RETURN(WrittenExport ex, exportToFile(dir, mu, arc));
  TOV_ASSIGN_OR_RETURN(Counts expected, checkBeforeSaving(ex));

  BackupSummary s;
  s.filename = backupFileName(currentTime());
  s.path = joinPath(dir, s.filename);
  if (fileExists(s.path)) return Error::msg("同名バックアップが存在します。上書きはしません");
  TOV_RETURN_IF_ERROR(nameBackup(ex, s.path));

  // From here on the file stays under its name whatever a check finds.
  auto readBack = readFileBytes(s.path);
  if (!readBack.ok()) return errorf("保存後の読戻し失敗: %w", {readBack.error()});
  auto bytes = std::make_shared<const Bytes>(std::move(readBack).value());
  auto digest = std::async(std::launch::async, [bytes] { return sha256Hex(bytes->view()); });
  auto after = loadArchive(bytes);
  s.sha256 = digest.get();
  s.bytes = static_cast<int64_t>(bytes->size());
  if (s.sha256 != ex.sha256 || bytes->size() != ex.length) {
    return Error::msg("保存後のSHA-256照合が不一致です。ファイルを信用しないでください");
  }
  if (!after.ok()) return errorf("保存後の復元検査に失敗: %w", {after.error()});
  const Counts got = countsOf(**after);
  if (!(got == expected)) return Error::msg("保存後の件数照合が不一致です");

  const json::RawMap& root = (*after)->Root;
  std::vector<SourcePage> pages;
  if (Error e = json::readField(root, "sourceQueue", &pages)) return errorf("資料ページ検証失敗: %w", {e});
  std::map<std::string, ScanEntry> scans;
  if (Error e = json::readField(root, "sourceScans", &scans)) return errorf("走査履歴検証失敗: %w", {e});

  s.queue = static_cast<int64_t>(got.queue);
  s.completed = static_cast<int64_t>(got.completed);
  s.records = static_cast<int64_t>(got.records);
  s.sourcePages = static_cast<int64_t>(pages.size());
  s.sourceScans = static_cast<int64_t>(scans.size());
  diag.detail("full-backup-local", "info", diagDetails(s));
  return s;
}

}  // namespace tov
