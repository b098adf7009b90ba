/*
 * Keeps imported documents on disk as snapshots and rebuilds the archive in memory from them.
 * Loading goes from active.json to a snapshot name, then to the snapshot with its metadata
 * overlay, and last to three logs replayed on top, so the archive is the sum of those files.
 * Importing runs the other way: the document is written to a temporary file, checked and synced,
 * then renamed into place, and active.json is replaced after it. That second rename is the moment
 * the new snapshot takes effect, so a failure before it leaves the old catalog as it was.
 */
#include "archive/store.h"

#include <re2/re2.h>

#include <future>

#include "archive/audit_log.h"
#include "archive/delta_log.h"
#include "archive/line_log.h"
#include "archive/load_archive.h"
#include "archive/document_note.h"
#include "core/files.h"
#include "core/hash.h"

namespace tov {

namespace od = json::od;

void toJson(JsonWriter& w, const ImportSummary& s) {
  w.beginObject()
      .field("completed", static_cast<int64_t>(s.completed))
      .field("queue", static_cast<int64_t>(s.queue))
      .field("records", static_cast<int64_t>(s.records))
      .field("sha256", s.sha256)
      .field("snapshot", s.snapshot)
      .endObject();
}

std::string snapshotNoteFile(const std::string& folder, const std::string& name) {
  return activeFile(folder, name, ".import.json");
}

// Importing the same bytes again gives the same last 12 characters, so only the time tells the two
// names apart. substr stops at the end of a shorter digest instead of failing.
std::string snapshotName(TimePoint t, std::string_view sha256) {
  return "snapshot-" + formatFileTime(t) + "-" + std::string(sha256.substr(0, 12));
}

// Compares whole keys, case included. combineMetadata refuses an overlay holding a key outside
// this list.
bool isOverlayKey(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"queue",         "characters",   "sourceQueue",
                                               "sourceScans",   "eventOwners",  "sourceEvents",
                                               "sourceRunHistory", "sourceScanHistory"};
  for (auto k : kKeys) {
    if (k == key) return true;
  }
  return false;
}

Result<json::RawMap> combineMetadata(const json::RawMap& root, const json::RawMap& overlay) {
  json::RawMap out = root;
  for (const auto& [key, value] : overlay) {
    // One key outside the list refuses the whole overlay; the partly filled copy is dropped.
    if (!isOverlayKey(key)) return errorf("許可しないメタデータ項目 %s", {key});
    // The overlay wins over the root, and a key the root lacks is added.
    out.insert_or_assign(key, value);
  }
  return out;
}

namespace {

// Replays one log: decode each line as T, then apply it.
template <class T, class Apply>
Error replayLog(const std::string& path, const char* brokenFormat, const char* invalidFormat, Apply&& apply) {
  // One parser serves the whole log, which works because each line is decoded into its own T
  // before the next one is parsed.
  od::parser parser;
  return forEachLogLine(path, [&](int number, const LogLine& line) -> Error {
    T value;
    Error e = json::parseDocument(parser, line.text.data(), line.text.size(), line.capacity,
                                  [&](od::value& v) { return decode(v, &value); });
    // A blank line counts as damage even if decoding raised no error, so it is not skipped. An
    // error from the parser is kept in preference to this one.
    if (line.text.empty() && !e) e = Error::msg("空行です");
    // With a null format the error passes on without a line number; the recheck log is replayed
    // that way.
    if (e) return brokenFormat ? errorf(brokenFormat, {number, e}) : e;
    Error applied = apply(value);
    if (applied) return invalidFormat ? errorf(invalidFormat, {number, applied}) : applied;
    return Error();
  });
}

}  // namespace

Result<LoadedArchive> loadActive(const std::string& folder) {
  auto catalogText = readFile(joinPath(folder, "active.json"));
  if (!catalogText.ok()) {
    // Only a missing catalog means a fresh folder. Another read error is returned, so an
    // unreadable catalog is not taken for an empty archive.
    if (isNotFound(catalogText.error())) return LoadedArchive{};
    return catalogText.error();
  }
  Catalog catalog;
  od::parser parser;
  TOV_RETURN_IF_ERROR(json::parseText(parser, *catalogText, [&](od::value& v) { return decode(v, &catalog); }));
  static const RE2 kSnapshotName("^snapshot-[a-zA-Z0-9_.-]+$");
  // The name becomes part of file paths. The pattern must match from end to end and admits no
  // slash, so a catalog naming ../x is refused before a snapshot is opened.
  if (!RE2::FullMatch(catalog.active, kSnapshotName)) return Error::msg("保存済みsnapshot名が不正です");
  return loadSnapshot(folder, catalog.active);
}

Result<LoadedArchive> loadSnapshot(const std::string& folder, const std::string& name) {
  TOV_ASSIGN_OR_RETURN(Bytes snapshotBytes, readFileBytes(joinPath(folder, name + ".json")));
  // Shared ownership, because the hashing task, the archive and the buffer list below may each
  // need the bytes after another has finished.
  auto snapshot = std::make_shared<const Bytes>(std::move(snapshotBytes));
  // Hash on the second core while the document is checked.
  auto sha = std::async(std::launch::async, [snapshot] { return sha256Hex(snapshot->view()); });

  json::RawMap overlay;
  std::shared_ptr<const Bytes> overlayBytes;
  auto overlayFile = readFileBytes(activeFile(folder, name, ".metadata.json"));
  if (overlayFile.ok()) {
    overlayBytes = std::make_shared<const Bytes>(std::move(overlayFile).value());
    auto parsed = json::parseRawObject(*overlayBytes);
    if (!parsed.ok()) return errorf("メタデータ補助保存が破損: %w", {parsed.error()});
    overlay = std::move(parsed).value();
  } else if (!isNotFound(overlayFile.error())) {
    return overlayFile.error();
  }

  // Without an overlay the snapshot itself is the document: one checking
  // pass. Otherwise, or when that pass fails (so the error is reported the
  // way the overlay path words it), the members are combined first.
  Result<std::shared_ptr<Archive>> loaded = Error::msg("");
  if (overlay.empty()) loaded = loadArchive(snapshot);
  if (!loaded.ok()) {
    auto root = json::parseRawObject(*snapshot);
    if (!root.ok()) return root.error();
    TOV_ASSIGN_OR_RETURN(json::RawMap combined, combineMetadata(*root, overlay));
    // The combined map has members from both files, so both buffers go along with it. The
    // overlay's is absent when there was no such file.
    std::vector<std::shared_ptr<const Bytes>> buffers{snapshot};
    if (overlayBytes) buffers.push_back(overlayBytes);
    loaded = loadArchiveRoot(std::move(combined), std::move(buffers));
    if (!loaded.ok()) return loaded.error();
  }
  std::shared_ptr<Archive> arc = std::move(loaded).value();
  // Moved only here, since combineMetadata above still reads it.
  arc->Overlay = std::move(overlay);
  // Waits for the hash, which covers the snapshot's bytes alone: overlay and logs do not change
  // it.
  arc->SourceSHA = sha.get();
  arc->SourceName = name + ".json";

  // The journal comes first because it adds collected records, and the branch audit and recheck
  // logs may refer to URLs collected there. Replayed earlier, such lines would be refused as
  // uncollected.
  TOV_RETURN_IF_ERROR(replayLog<Delta>(activeFile(folder, name, ".ndjson"), "journal %d行が破損: %w",
                                       "journal %d行が不正: %w", [&](const Delta& d) {
                                         return applyDelta(*arc, d.url, d.records, d.at);
                                       }));
  TOV_RETURN_IF_ERROR(replayLog<BranchAuditDelta>(
      activeFile(folder, name, ".branch.ndjson"), "分岐監査追記ログ %d行のJSONが破損: %w",
      "分岐監査追記ログ %d行が不正: %w", [&](const BranchAuditDelta& a) { return applyBranchAuditDelta(arc.get(), a); }));
  TOV_RETURN_IF_ERROR(replayLog<TextRecheckAudit>(activeFile(folder, name, ".recheck.ndjson"), nullptr, nullptr,
                                                  [&](const TextRecheckAudit& a) {
                                                    return applyTextRecheck(arc.get(), a);
                                                  }));
  return LoadedArchive{std::move(arc), name};
}

namespace {

// Reads SourceSHA as it stands, so it must run after prepareImport has set it. A document with
// three queued pages, one of them completed, gives queue 3 and completed 1.
ImportSummary importSummary(const Archive& arc, std::string name) {
  ImportSummary summary;
  summary.queue = arc.Entries.size();
  summary.completed = arc.Completed.size();
  summary.records = arc.Records.size();
  summary.sha256 = arc.SourceSHA;
  summary.snapshot = std::move(name);
  return summary;
}

}  // namespace

Result<ImportResult> importBytes(const std::string& folder, std::string_view fileName,
                                 std::shared_ptr<const Bytes> bytes) {
  // The bytes go to a temporary file and the archive is built from that
  // file, as for an upload: the caller's copy can be freed, and the archive's
  // document is then a mapping of its snapshot whose pages the kernel can
  // take back and read in again.
  auto file = TempFile::create(folder);
  if (!file.ok()) return file.error();
  TOV_RETURN_IF_ERROR(file->write(bytes->view()));
  bytes.reset();
  // The empty digest makes prepareImport hash the file itself.
  return importSpooled(folder, fileName, std::move(file).value(), {});
}

Result<ImportResult> importSpooled(const std::string& folder, std::string_view fileName, TempFile file,
                                   std::string digest) {
  TOV_ASSIGN_OR_RETURN(PreparedImport prepared, prepareImport(folder, fileName, std::move(file), std::move(digest)));
  return commitImport(folder, std::move(prepared));
}

Result<PreparedImport> prepareImport(const std::string& folder, std::string_view fileName, TempFile file,
                                     std::string digest) {
  // Buffered bytes must reach the file before it is synced and read back by path; otherwise the
  // check could see a shortened document.
  TOV_RETURN_IF_ERROR(file.flush());
  // The task refers to the local `file`, so the file must not be moved until synced.get() has
  // returned.
  auto synced = std::async(std::launch::async, [&file] { return file.sync(); });
  auto read = readFileBytes(file.path());
  Result<std::shared_ptr<Archive>> loaded = read.error();
  if (read.ok()) {
    auto bytes = std::make_shared<const Bytes>(std::move(read).value());
    // Without a digest the document is hashed on the second core while it
    // is checked on this one.
    std::future<std::string> hashed;
    // A digest passed in goes into SourceSHA and the snapshot name as it is, so it has to belong
    // to exactly these bytes.
    if (digest.empty()) hashed = std::async(std::launch::async, [bytes] { return sha256Hex(bytes->view()); });
    loaded = loadArchive(bytes);
    if (hashed.valid()) digest = hashed.get();
  }
  // Collected before either error is looked at, so the sync has ended on all paths. A refused
  // document is reported ahead of a failed sync.
  Error syncError = synced.get();
  if (!loaded.ok()) return loaded.error();
  if (syncError) return syncError;
  std::shared_ptr<Archive> arc = std::move(loaded).value();
  arc->SourceSHA = digest;
  arc->SourceName = baseName(fileName);
  std::string name = snapshotName(currentTime(), digest);
  // Created in the data folder itself, so the later rename to active.json stays within one folder.
  TOV_ASSIGN_OR_RETURN(TempFile catalog, TempFile::create(folder));
  JsonWriter text;
  text.beginObject().field("active", name).endObject();
  TOV_RETURN_IF_ERROR(catalog.write(text.str()));
  // Synced before the rename, so that active.json is not switched to content still on its way to
  // disk.
  TOV_RETURN_IF_ERROR(catalog.sync());
  return PreparedImport{std::move(arc), std::move(name), std::move(file), std::move(catalog)};
}

Result<ImportResult> commitImport(const std::string& folder, PreparedImport p) {
  const std::string path = joinPath(folder, p.name + ".json");
  // The document goes first: while the catalog still names the old snapshot, a stop between the
  // two renames leaves a loadable folder.
  TOV_RETURN_IF_ERROR(p.document.commit(path));
  if (Error e = p.catalog.commit(joinPath(folder, "active.json"))) {
    (void)removeFile(path);
    return e;
  }
  ImportSummary summary = importSummary(*p.arc, p.name);
  // The snapshot list names the upload and its counts from this note. The
  // import stands without it: the list then says nothing was recorded.
  auto size = fileSize(path);
  (void)writeDocumentNote(snapshotNoteFile(folder, p.name),
                          DocumentNote{p.arc->SourceSHA, size.ok() ? static_cast<int64_t>(*size) : 0,
                                       static_cast<int64_t>(summary.queue), static_cast<int64_t>(summary.completed),
                                       static_cast<int64_t>(summary.records), formatTime(currentTime()),
                                       p.arc->SourceName});
  // The moves come last because the summary and the note still read the archive and the name.
  return ImportResult{std::move(p.arc), std::move(p.name), std::move(summary)};
}

}  // namespace tov
