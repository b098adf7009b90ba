/*
 * Finds backups by their file names, compares their bytes with the note kept beside them, and
 * hands them over for a restore. A name passed in by a caller must match the same pattern that
 * filters the folder listing before it is joined to a path, so text with a slash or ".." is
 * refused first. The re-check and the restore share one comparison of length and SHA-256. The
 * re-check then runs the loader as well, while the restore returns the bytes unparsed. The
 * compiled pattern is the only state kept between calls.
 */
#include "backup/backup_list.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "archive/load_archive.h"
#include "backup/backup.h"
#include "core/file_time.h"
#include "core/files.h"
#include "core/fs_path.h"
#include "core/hash.h"

namespace tov {

namespace {

// Tolvane_Studio_full_backup_<8 digits>T<6 digits>.<9 digits>Z.json
const RE2& backupPattern() {
  // Compiled once, on first use. "Z" must be followed directly by ".json", so the note
  // "...Z.fixity.json" does not count as a backup. The one group captures the time without its
  // "Z".
  static const RE2 kName("^Tolvane_Studio_full_backup_([0-9]{8}T[0-9]{6}\\.[0-9]{9})Z\\.json$");
  return kName;
}

std::string savedAt(const std::string& name) {
  std::string time;
  return RE2::FullMatch(name, backupPattern(), &time) ? fileTimeAsRFC3339(time) : "";
}

std::string backupDir(const std::string& folder) { return joinPath(folder, kBackupFolder); }

// The note's members, between "name" and "sha256" in key order.
void noteFields(JsonWriter& w, const std::optional<DocumentNote>& note) {
  // Without a note the members are still written, as zeros and empty text; only "recorded" tells a
  // noted count of 0 from no note.
  w.field("queue", note ? note->queue : 0)
      .field("recorded", note.has_value())
      .field("recordedBytes", note ? note->bytes : 0)
      .field("recordedSha256", note ? note->sha256 : "")
      .field("records", note ? note->records : 0);
}

// The first way the bytes read now differ from the note, or nothing.
std::optional<std::string> differenceFromNote(const DocumentNote& note, size_t bytes, const std::string& sha) {
  // Length goes first because its message can give both numbers: with 1000 noted and 900 read, the
  // text names both and the digests are not compared.
  if (static_cast<int64_t>(bytes) != note.bytes) {
    return "大きさが保存時の記録と違います（記録 " + std::to_string(note.bytes) + "バイト、現在 " +
           std::to_string(bytes) + "バイト）";
  }
  if (sha != note.sha256) return "SHA-256が保存時の記録と一致しません";
  return std::nullopt;
}

}  // namespace

bool isBackupName(const std::string& name) { return RE2::FullMatch(name, backupPattern()); }

void toJson(JsonWriter& w, const BackupInfo& b) {
  w.beginObject().field("bytes", b.bytes).field("name", b.name);
  noteFields(w, b.note);
  w.field("savedAt", b.savedAt).field("verifiedAt", b.note ? b.note->at : "").endObject();
}

std::vector<BackupInfo> listBackups(const std::string& folder) {
  const std::string dir = backupDir(folder);
  std::vector<BackupInfo> out;
  std::error_code ec;
  // The error_code overloads report failure without throwing. A missing folder gives an empty
  // list, and an error midway ends the loop with the entries found so far.
  for (std::filesystem::directory_iterator it(fsPath(dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = pathText(it->path().filename());
    if (!isBackupName(name)) continue;
    const std::string path = joinPath(dir, name);
    auto size = fileSize(path);
    // A size that cannot be read is listed as 0 and the entry stays. The bytes are not hashed
    // here, so a listed note does not show that the file still matches it.
    out.push_back(BackupInfo{name, savedAt(name), size.ok() ? static_cast<int64_t>(*size) : 0,
                             readDocumentNote(backupNoteFile(path))});
  }
  // The time has a fixed number of digits, largest unit first, so descending text order is newest
  // first: 20240502T000000 comes before 20240501T235959.
  std::sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) { return a.name > b.name; });
  return out;
}

void toJson(JsonWriter& w, const FixityResult& r) {
  w.beginObject().field("bytes", r.bytes).field("message", r.message).field("name", r.name);
  noteFields(w, r.note);
  w.field("sha256", r.sha256)
      .field("state", r.state)
      .field("verifiedAt", r.note ? r.note->at : "")
      .endObject();
}

FixityResult checkBackupFixity(const std::string& folder, const std::string& name) {
  FixityResult r;
  r.name = name;
  // Ends the check for every outcome, "verified" included. It returns a copy of `r`, so whatever
  // was filled in by then (note, length, digest) is reported too.
  auto fail = [&r](std::string state, std::string message) {
    r.state = std::move(state);
    r.message = std::move(message);
    return r;
  };
  if (!isBackupName(name)) return fail("missing", "バックアップ名が不正です");
  const std::string path = joinPath(backupDir(folder), name);
  r.note = readDocumentNote(backupNoteFile(path));
  auto bytes = readFileBytes(path);
  if (!bytes.ok()) {
    if (isNotFound(bytes.error())) return fail("missing", "ファイルが見つかりません");
    return fail("damaged", "読み戻せません: " + bytes.error().message());
  }
  // Length and digest must be taken before `bytes` is moved into the loader below.
  r.bytes = static_cast<int64_t>(bytes->size());
  r.sha256 = sha256Hex(bytes->view());
  if (r.note) {
    if (auto diff = differenceFromNote(*r.note, bytes->size(), r.sha256)) {
      return fail("damaged", "破損：" + *diff + "。このファイルを信用しないでください");
    }
  }
  auto loaded = loadArchive(std::make_shared<const Bytes>(std::move(bytes).value()));
  if (!loaded.ok()) return fail("damaged", "破損：読込検査に失敗しました（" + loaded.error().message() + "）");
  // Length and SHA-256 already match here, so a difference lies in the noted counts or in how the
  // loader counts, not in the bytes.
  if (r.note && (static_cast<int64_t>((*loaded)->Records.size()) != r.note->records ||
                 static_cast<int64_t>((*loaded)->Queue.size()) != r.note->queue)) {
    return fail("damaged", "破損：件数が保存時の記録と違います");
  }
  // Reached only after the loader accepted the file: one without a note that fails to load is
  // "damaged", not "unrecorded".
  if (!r.note) {
    return fail("unrecorded",
                "照合値の記録なし：読込検査には合格しましたが、保存時のSHA-256が記録されていないため変化の有無は確かめられません");
  }
  return fail("verified", "検証済み：大きさとSHA-256が保存時の記録と一致し、読込検査にも合格しました");
}

Result<std::shared_ptr<const Bytes>> readBackupForRestore(const std::string& folder, const std::string& name) {
  if (!isBackupName(name)) return Error::msg("バックアップ名が不正です");
  const std::string path = joinPath(backupDir(folder), name);
  auto bytes = readFileBytes(path);
  if (!bytes.ok()) {
    if (isNotFound(bytes.error())) return Error::of(kNotFound, "バックアップ「" + name + "」が見つかりません");
    return errorf("バックアップを読み戻せません: %w", {bytes.error()});
  }
  if (auto note = readDocumentNote(backupNoteFile(path))) {
    if (auto diff = differenceFromNote(*note, bytes->size(), sha256Hex(bytes->view()))) {
      return Error::msg("バックアップ「" + name + "」は破損しています（" + *diff + "）。復元しませんでした");
    }
  }
  // The buffer just hashed is the one returned; reading the file again here could yield bytes that
  // were never compared.
  return std::make_shared<const Bytes>(std::move(bytes).value());
}

}  // namespace tov
