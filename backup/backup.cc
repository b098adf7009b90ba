#include "backup/backup.h"

#include <cerrno>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "archive/document_note.h"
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

std::string backupNoteFile(const std::string& backupPath) {
  return backupPath.substr(0, backupPath.size() - 5) + ".fixity.json";
}

std::string backupFileName(TimePoint t) { return "Tolvane_Studio_full_backup_" + formatFileTime(t) + "Z.json"; }

namespace {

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

// Writes and hashes pieces of the export on a second thread while the
// export makes the next piece.
class PieceSaver {
 public:
  explicit PieceSaver(TempFile& file) : file_(file) {}
  ~PieceSaver() { (void)wait(); }

  Error save(std::string_view piece) {
    TOV_RETURN_IF_ERROR(wait());
    pending_.assign(piece);
    length_ += piece.size();
    running_ = std::async(std::launch::async, [this] {
      sha_.update(pending_);
      return file_.write(pending_);
    });
    return Error();
  }
  // The first write error, or the digest and length of everything saved.
  Result<std::pair<std::string, size_t>> finish() {
    TOV_RETURN_IF_ERROR(wait());
    return std::make_pair(sha_.hex(), length_);
  }

 private:
  Error wait() { return running_.valid() ? running_.get() : Error(); }

  TempFile& file_;
  Sha256 sha_;
  std::string pending_;
  size_t length_ = 0;
  std::future<Error> running_;
};

// Step 1 and the writing of step 5 (synced later, while it is checked): the
// export goes straight to a temporary file as it is made, so the archive and its export are never both held in
// memory. The file lies in the data folder, where start-up clears what a
// process that ended mid-backup left. The read lock is held only while the
// export's view of the archive is taken.
Result<WrittenExport> exportToFile(const std::string& folder, std::shared_mutex& mu,
                                   const std::shared_ptr<Archive>& arc) {
  ExportView view = exportViewLocked(mu, arc);
  if (!view.arc) return Error::msg("未取込");
  auto file = TempFile::create(folder);
  if (!file.ok()) return errorf("ローカル保存失敗: %w", {file.error()});
  PieceSaver saver(*file);
  Error written = exportArchive(view, [&](std::string_view piece) { return saver.save(piece); });
  // The check that follows reads the whole export; the document pages the
  // export has just read need not stay resident beside it.
  view.arc->dropFilePages();
  auto saved = saver.finish();
  if (!written) written = saved.error();
  if (!written) written = file->flush();
  if (written) return errorf("ローカル保存失敗: %w", {written});
  return WrittenExport{std::move(file).value(), saved->second, saved->first};
}

// What the checks of the written bytes found: the counts of the archive they
// make and the decoding of its source pages and scan results, reported only
// once the file has its name.
struct Checked {
  size_t queue = 0, completed = 0, records = 0;
  size_t sourcePages = 0, sourceScans = 0;
  Error pagesError, scansError;
};

// Steps 2 and 3 on the bytes written, with the decoding of step 10.
Result<Checked> checkWritten(const WrittenExport& ex) {
  auto bytes = readFileBytes(ex.file.path());
  if (!bytes.ok()) return errorf("保存前検査に失敗: %w", {bytes.error()});
  auto doc = std::make_shared<const Bytes>(std::move(bytes).value());
  auto loaded = loadArchive(doc);
  if (!loaded.ok()) {
    // A document that is not JSON at all is refused with its own message.
    if (!validJson(*doc)) return Error::msg("バックアップJSONが不正のため保存しません");
    return errorf("保存前検査に失敗: %w", {loaded.error()});
  }
  Checked c;
  c.queue = (*loaded)->Queue.size();
  c.completed = (*loaded)->Completed.size();
  c.records = (*loaded)->Records.size();
  const json::RawMap& root = (*loaded)->Root;
  std::vector<SourcePage> pages;
  if (Error e = json::readField(root, "sourceQueue", &pages)) c.pagesError = errorf("資料ページ検証失敗: %w", {e});
  std::map<std::string, ScanEntry> scans;
  if (Error e = json::readField(root, "sourceScans", &scans)) c.scansError = errorf("走査履歴検証失敗: %w", {e});
  c.sourcePages = pages.size();
  c.sourceScans = scans.size();
  return c;
}

// Step 5's naming: the written file takes `path` in the backup folder `dir`
// only when nothing has that name, so an existing backup is never replaced.
Error nameBackup(const WrittenExport& ex, const std::string& dir, const std::string& path) {
  if (Error e = makeDirs(dir)) return errorf("ローカル保存失敗: %w", {e});
  Error linked = linkNew(ex.file.path(), path);
  if (!linked) return Error();
  if (is(linked, kAlreadyExists)) return Error::msg("同名バックアップが存在します。上書きはしません");
  return errorf("ローカル保存失敗: %w", {linked});
}

// Step 6: the file read back from its name in pieces; its digest and length.
Result<std::pair<std::string, size_t>> readBack(const std::string& path) {
  TOV_ASSIGN_OR_RETURN(FileReader file, FileReader::open(path));
  Sha256 sha;
  size_t length = 0;
  std::string buf(4u << 20, '\0');
  while (true) {
    TOV_ASSIGN_OR_RETURN(size_t n, file.readAt(length, buf.data(), buf.size()));
    if (n == 0) break;
    sha.update(std::string_view(buf.data(), n));
    length += n;
  }
  return std::make_pair(sha.hex(), length);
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
  TOV_ASSIGN_OR_RETURN(WrittenExport ex, exportToFile(folder, mu, arc));
  // The file reaches the disk while its bytes are checked; it is named only
  // once both are done.
  auto synced = std::async(std::launch::async, [&ex] { return ex.file.sync(); });
  auto checked = checkWritten(ex);
  if (Error e = synced.get()) return errorf("ローカル保存失敗: %w", {e});
  if (!checked.ok()) return checked.error();

  BackupSummary s;
  s.filename = backupFileName(currentTime());
  s.path = joinPath(dir, s.filename);
  if (fileExists(s.path)) return Error::msg("同名バックアップが存在します。上書きはしません");
  TOV_RETURN_IF_ERROR(nameBackup(ex, dir, s.path));

  // From here on the file stays under its name whatever a check finds.
  auto back = readBack(s.path);
  if (!back.ok()) return errorf("保存後の読戻し失敗: %w", {back.error()});
  s.sha256 = back->first;
  s.bytes = static_cast<int64_t>(back->second);
  if (s.sha256 != ex.sha256 || back->second != ex.length) {
    return Error::msg("保存後のSHA-256照合が不一致です。ファイルを信用しないでください");
  }
  // The bytes read back are those that passed the loader before the file
  // was named (same length and SHA-256), so the archive they make, its
  // counts and its registry members are the ones found then: the loader
  // need not run over them a second time.
  TOV_RETURN_IF_ERROR(checked->pagesError);
  TOV_RETURN_IF_ERROR(checked->scansError);

  s.queue = static_cast<int64_t>(checked->queue);
  s.completed = static_cast<int64_t>(checked->completed);
  s.records = static_cast<int64_t>(checked->records);
  s.sourcePages = static_cast<int64_t>(checked->sourcePages);
  s.sourceScans = static_cast<int64_t>(checked->sourceScans);
  // The note lets a later fixity check tell a changed file from this one.
  // The backup stands without it; the list then says nothing was recorded.
  (void)writeDocumentNote(backupNoteFile(s.path),
                          DocumentNote{s.sha256, s.bytes, s.queue, s.completed, s.records, now(), ""});
  diag.detail("full-backup-local", "info", diagDetails(s));
  return s;
}

}  // namespace tov
