/*
 * Writes a small JSON note beside a backup and reads it back, with both directions taking the path
 * from one helper. A reader gets the same empty result whether the note is absent, malformed or
 * lacks a digest of full length.
 */
#include "backup/backup_note.h"

#include "core/files.h"
#include "core/json_read.h"
#include "core/json_writer.h"

namespace tov {

namespace od = json::od;

namespace {

// "<name less .json>.fixity.json" in the same folder.
std::string notePath(const std::string& backupPath) {
  // Five characters are cut without looking at them, so the path must end in ".json": "a.json"
  // becomes "a.fixity.json".
  return backupPath.substr(0, backupPath.size() - 5) + ".fixity.json";
}

Error decodeNote(od::value& v, BackupNote* out) {
  return json::forEachField(v, [&](std::string_view key, od::value& val) -> Error {
    if (key == "sha256") return json::decode(val, &out->sha256);
    if (key == "verifiedAt") return json::decode(val, &out->verifiedAt);
    if (key == "bytes") return json::decode(val, &out->bytes);
    if (key == "queue") return json::decode(val, &out->queue);
    if (key == "completed") return json::decode(val, &out->completed);
    if (key == "records") return json::decode(val, &out->records);
    // An unknown member is checked as JSON and then ignored; a known one that is absent keeps its
    // default.
    return json::validate(val);
  });
}

}  // namespace

std::optional<BackupNote> readBackupNote(const std::string& backupPath) {
  auto text = readFile(notePath(backupPath));
  if (!text.ok()) return std::nullopt;
  BackupNote note;
  od::parser parser;
  if (json::parseText(parser, *text, [&](od::value& v) { return decodeNote(v, &note); })) return std::nullopt;
  // SHA-256 is 32 bytes, or 64 hex digits. A note without "sha256" has length 0 and is dropped
  // here.
  if (note.sha256.size() != 64) return std::nullopt;
  return note;
}

Error writeBackupNote(const std::string& backupPath, const BackupNote& s) {
  JsonWriter w;
  w.beginObject()
      .field("bytes", s.bytes)
      .field("completed", s.completed)
      .field("queue", s.queue)
      .field("records", s.records)
      .field("sha256", s.sha256)
      .field("verifiedAt", s.verifiedAt)
      .endObject();
  return atomicFile(notePath(backupPath), w.str());
}

}  // namespace tov
