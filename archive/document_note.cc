/*
 * Writes and reads the small JSON note kept beside a document file. Reading yields either a
 * complete result or nothing, so a caller does not see a note that was filled in halfway before an
 * error.
 */
#include "archive/document_note.h"

#include "core/files.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/regular_file.h"

namespace tov {

namespace od = json::od;

Error writeDocumentNote(const std::string& path, const DocumentNote& note) {
  JsonWriter w;
  w.beginObject()
      .field("at", note.at)
      .field("bytes", note.bytes)
      .field("completed", note.completed)
      .field("queue", note.queue)
      .field("records", note.records)
      .field("sha256", note.sha256)
      .field("sourceName", note.sourceName)
      .endObject();
  return atomicFile(path, w.str());
}

std::optional<DocumentNote> readDocumentNote(const std::string& path) {
  // A note is a few hundred bytes; anything else in its place (a FIFO, a
  // device, a huge file) reads as no note instead of hanging the list.
  auto text = readSmallRegularFile(path, 64 * 1024);
  if (!text.ok()) return std::nullopt;
  DocumentNote note;
  od::parser parser;
  Error e = json::parseText(parser, *text, [&](od::value& v) {
    return json::forEachField(v, [&](std::string_view key, od::value& val) -> Error {
      if (key == "at") return json::decode(val, &note.at);
      if (key == "bytes") return json::decode(val, &note.bytes);
      if (key == "completed") return json::decode(val, &note.completed);
      if (key == "queue") return json::decode(val, &note.queue);
      if (key == "records") return json::decode(val, &note.records);
      if (key == "sha256") return json::decode(val, &note.sha256);
      if (key == "sourceName") return json::decode(val, &note.sourceName);
      // Keys this reader does not know are checked and skipped, so a note with extra fields still
      // reads.
      return json::validate(val);
    });
  });
  // Only the length of the hash is checked, 64 being the number of hex digits in a SHA-256. A note
  // without the key keeps the empty default and is dropped here.
  if (e || note.sha256.size() != 64) return std::nullopt;
  return note;
}

}  // namespace tov
