/*
 * Lists the snapshots in a data folder, checks and loads a chosen one, and records which is
 * active. The name pattern ties these together: it decides which files are listed, supplies a time
 * when no note has one, and supplies hash digits to check the file against when no note has a full
 * hash. Listing tolerates missing files and notes and reports what it finds, whereas loading stops
 * at the first check that fails.
 */
#include "archive/snapshots.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "archive/delta_log.h"
#include "core/file_time.h"
#include "core/files.h"
#include "core/fs_path.h"

namespace tov {

namespace {

// snapshot-<8 digits>T<6 digits>.<9 digits>-<12 hex digits>
const RE2& snapshotPattern() {
  // Compiled once, on first use. The two groups are the time and the hash digits, in the order
  // nameParts receives them.
  static const RE2 kName("^snapshot-([0-9]{8}T[0-9]{6}\\.[0-9]{9})-([0-9a-f]{12})$");
  return kName;
}

// The time and hash digits in a snapshot's name.
struct NameParts {
  std::string time;  // RFC 3339
  std::string shaPrefix;
};

// Nothing unless the whole name fits the pattern. A name ending in "-0123456789ab" gives shaPrefix
// "0123456789ab".
std::optional<NameParts> nameParts(const std::string& name) {
  std::string time, sha;
  if (!RE2::FullMatch(name, snapshotPattern(), &time, &sha)) return std::nullopt;
  return NameParts{fileTimeAsRFC3339(time), sha};
}

// A size that cannot be read counts as 0, so one such file does not spoil the whole list.
int64_t sizeOr0(const std::string& path) {
  auto size = fileSize(path);
  return size.ok() ? static_cast<int64_t>(*size) : 0;
}

// Describes a snapshot even when its file is gone: present is then false and bytes 0, but its note
// and logs are still looked up.
SnapshotInfo describe(const std::string& folder, const std::string& name, const std::string& active) {
  SnapshotInfo s;
  s.name = name;
  s.active = name == active;
  const std::string path = joinPath(folder, name + ".json");
  s.present = isRegularFile(path);
  s.bytes = s.present ? sizeOr0(path) : 0;
  s.note = readDocumentNote(snapshotNoteFile(folder, name));
  if (s.note) s.importedAt = s.note->at;
  // Also covers a note whose time is empty. With neither a note time nor a matching name,
  // importedAt stays empty.
  if (s.importedAt.empty()) {
    if (auto parts = nameParts(name)) s.importedAt = parts->time;
  }
  for (const char* suffix : {".ndjson", ".branch.ndjson", ".recheck.ndjson", ".metadata.json"}) {
    const std::string log = activeFile(folder, name, suffix);
    if (!isRegularFile(log)) continue;
    ++s.logFiles;
    s.logBytes += sizeOr0(log);
  }
  return s;
}

}  // namespace

// Without a note the counts are written as 0 and the texts as empty; "recorded" tells these from a
// note that really says 0. sha256Prefix comes from the name, so it does not depend on the note.
void toJson(JsonWriter& w, const SnapshotInfo& s) {
  auto parts = nameParts(s.name);
  w.beginObject()
      .field("active", s.active)
      .field("bytes", s.bytes)
      .field("completed", s.note ? s.note->completed : 0)
      .field("importedAt", s.importedAt)
      .field("logBytes", s.logBytes)
      .field("logFiles", s.logFiles)
      .field("name", s.name)
      .field("present", s.present)
      .field("queue", s.note ? s.note->queue : 0)
      .field("recorded", s.note.has_value())
      .field("records", s.note ? s.note->records : 0)
      .field("sha256", s.note ? s.note->sha256 : "")
      .field("sha256Prefix", parts ? parts->shaPrefix : "")
      .field("sourceName", s.note ? s.note->sourceName : "")
      .endObject();
}

bool isSnapshotName(const std::string& name) { return nameParts(name).has_value(); }

std::vector<SnapshotInfo> listSnapshots(const std::string& folder, const std::string& active) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms do not throw on a file system error. A folder that cannot be opened gives
  // no names, and an error midway ends the scan with those found so far.
  for (std::filesystem::directory_iterator it(fsPath(folder), ec), end; !ec && it != end; it.increment(ec)) {
    std::string file = pathText(it->path().filename());
    // The length test comes first because the subtraction would wrap around for a shorter name. It
    // also drops a file called just ".json".
    if (file.size() <= 5 || file.substr(file.size() - 5) != ".json") continue;
    std::string name = file.substr(0, file.size() - 5);
    // Files beside a snapshot can end in ".json" too, but "<name>.metadata" does not fit the
    // pattern, since the hash digits must come last.
    if (isSnapshotName(name)) names.push_back(std::move(name));
  }
  if (!active.empty() && std::find(names.begin(), names.end(), active) == names.end()) names.push_back(active);
  std::vector<SnapshotInfo> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(describe(folder, name, active));
  // Times are compared as text, which follows time order as long as they share one format and
  // offset. Equal times fall back to the name, so the order does not depend on the directory scan.
  // An empty time sorts last.
  std::sort(out.begin(), out.end(), [](const SnapshotInfo& a, const SnapshotInfo& b) {
    return a.importedAt != b.importedAt ? a.importedAt > b.importedAt : a.name > b.name;
  });
  return out;
}

Result<LoadedArchive> loadSnapshotChecked(const std::string& folder, const std::string& name) {
  // Checked before a path is built from the name; the hash digits are needed again further down.
  auto parts = nameParts(name);
  if (!parts) return Error::msg("スナップショット名が不正です");
  if (!isRegularFile(joinPath(folder, name + ".json"))) {
    return Error::of(kNotFound, "スナップショット「" + name + "」のファイルが見つかりません");
  }
  auto loaded = loadSnapshot(folder, name);
  if (!loaded.ok()) {
    return errorf("スナップショット「%s」は読み込めません（破損しています）: %w", {name, loaded.error()});
  }
  auto note = readDocumentNote(snapshotNoteFile(folder, name));
  const std::string& sha = loaded->arc->SourceSHA;
  // A recorded hash must match in full. With no note, or a note with an empty hash, the file's
  // hash only has to begin with the 12 digits from the name: rfind with position 0 looks at the
  // start alone, so "0123456789abcd…" passes for "0123456789ab".
  bool matches = note && !note->sha256.empty() ? sha == note->sha256 : sha.rfind(parts->shaPrefix, 0) == 0;
  if (!matches) {
    return Error::msg("スナップショット「" + name + "」のファイルが取込時から変わっています（SHA-256が一致しません）");
  }
  return loaded;
}

// Does not check that the snapshot exists or loads; a caller that needs this runs
// loadSnapshotChecked first.
Error writeActiveCatalog(const std::string& folder, const std::string& name) {
  JsonWriter catalog;
  catalog.beginObject().field("active", name).endObject();
  return atomicFile(joinPath(folder, "active.json"), catalog.str());
}

}  // namespace tov
