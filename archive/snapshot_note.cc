/*
 * Stores the import note as a small JSON object in its own file and reads it back. Writer and
 * reader take the path from the same helper and must agree on the key names. A write failure is
 * returned to the caller, while a read failure of whatever kind becomes an empty result.
 */
#include "archive/snapshot_note.h"

#include "archive/delta_log.h"
#include "core/files.h"
#include "core/json_read.h"
#include "core/json_writer.h"

namespace tov {

namespace od = json::od;

namespace {

std::string noteFile(const std::string& folder, const std::string& name) {
  return activeFile(folder, name, ".import.json");
}

// A key missing from the file leaves its member at the default, so a note without "queue" reads as
// 0 entries. Unknown keys are validated and then ignored.
Error decodeNote(od::value& v, SnapshotNote* out) {
  return json::forEachField(v, [&](std::string_view key, od::value& val) -> Error {
    if (key == "sourceName") return json::decode(val, &out->sourceName);
    if (key == "importedAt") return json::decode(val, &out->importedAt);
    if (key == "sha256") return json::decode(val, &out->sha256);
    if (key == "bytes") return json::decode(val, &out->bytes);
    if (key == "queue") return json::decode(val, &out->queue);
    if (key == "completed") return json::decode(val, &out->completed);
    if (key == "records") return json::decode(val, &out->records);
    return json::validate(val);
  });
}

}  // namespace

Error writeSnapshotNote(const std::string& folder, const std::string& name, const SnapshotNote& note) {
  JsonWriter w;
  w.beginObject()
      .field("bytes", note.bytes)
      .field("completed", note.completed)
      .field("importedAt", note.importedAt)
      .field("queue", note.queue)
      .field("records", note.records)
      .field("sha256", note.sha256)
      .field("sourceName", note.sourceName)
      .endObject();
  return atomicFile(noteFile(folder, name), w.str());
}

std::optional<SnapshotNote> readSnapshotNote(const std::string& folder, const std::string& name) {
  auto text = readFile(noteFile(folder, name));
  if (!text.ok()) return std::nullopt;
  SnapshotNote note;
  od::parser parser;
  // An error may come after some fields were already set, so the partly filled note is dropped
  // rather than returned.
  if (json::parseText(parser, *text, [&](od::value& v) { return decodeNote(v, &note); })) return std::nullopt;
  return note;
}

}  // namespace tov
