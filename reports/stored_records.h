// One walk over every stored record of an archive: the imported document's
// records (decoded one by one; one that does not decode is skipped), then the
// collection log's, then the branch audit log's. Callers hold at least the
// server's read lock.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "archive/archive.h"

namespace tov {

// Where a stored record came from.
enum class RecordOrigin { Document, Collected, Branch };
// "取り込み済み原典", "追加収集記録" or "分岐追記記録".
std::string_view recordOriginLabel(RecordOrigin origin);

struct RecordWalk {
  bool branchLog = true;  // visit the branch audit log's records too
  // Chooses records by canonical URL before a document record is decoded;
  // null takes every record. A chosen record reaches fn right after this
  // call (or never, when it does not decode), so fn may use what it found.
  std::function<bool(std::string_view canonical)> wanted;
};

// Calls fn(record, canonical URL, origin) for each chosen record in stored
// order. Document records are parsed in place with one parser, so each is
// decoded once and never copied.
void forEachStoredRecord(const Archive& arc, const RecordWalk& walk,
                         const std::function<void(const Record&, std::string_view, RecordOrigin)>& fn);

// Record `number` of the list `origin` names (the document's records, the
// collection log's or the branch log's); nothing when it does not decode.
std::optional<Record> storedRecord(const Archive& arc, RecordOrigin origin, size_t number);

// True when the lower-cased `text` contains `lowerNeedle` (already lower-cased).
// Text made of characters without a lower-case form (ASCII other than A-Z, kana,
// ideographs, CJK and general punctuation, the half- and full-width forms other
// than Ａ-Ｚ) is searched as it is, without building its lower-cased copy.
bool lowerContains(std::string_view text, std::string_view lowerNeedle);

}  // namespace tov
