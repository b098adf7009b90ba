/*
 * Reads the stored records of an archive from three lists and offers a text search that ignores
 * the case of the text. Document records are kept as JSON and decoded on each visit, while the two
 * logs hold ready Record objects. A caller can filter by URL before the cost of decoding is paid.
 */
#include "reports/stored_records.h"

#include "core/json_read.h"
#include "core/text.h"
#include "core/urls.h"

namespace tov {

std::string_view recordOriginLabel(RecordOrigin origin) {
  switch (origin) {
    case RecordOrigin::Document:
      return "取り込み済み原典";
    case RecordOrigin::Collected:
      return "追加収集記録";
    case RecordOrigin::Branch:
      return "分岐追記記録";
  }
  return "";
}

namespace {

// Every character of `s` is its own lower-case form, by a byte test that
// covers the common characters of the transcripts.
bool lowersToItself(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') return false;
      ++i;
      continue;
    }
    // Only three-byte sequences get past this point. A two-byte letter or a cut-off sequence
    // answers false, and a four-byte one fails the lead byte test below. A needless false costs
    // one lower-cased copy, but a wrong true would lose matches.
    if (i + 2 >= n || (p[i + 1] & 0xC0) != 0x80 || (p[i + 2] & 0xC0) != 0x80) return false;
    unsigned char b = p[i + 1], d = p[i + 2];
    // Ａ is EF BC A1 and Ｚ is EF BC BA, hence the range of d in the last case.
    bool self = (c >= 0xE3 && c <= 0xE9)                    // U+3000-U+9FFF: CJK symbols, kana, ideographs
                || (c == 0xE2 && (b == 0x80 || b == 0x81))  // U+2000-U+207F: general punctuation
                || (c == 0xEF && !(b == 0xBC && d >= 0xA1 && d <= 0xBA));  // U+F000-U+FFFF but Ａ-Ｚ
    if (!self) return false;
    i += 3;
  }
  return true;
}

}  // namespace

void forEachStoredRecord(const Archive& arc, const RecordWalk& walk,
                         const std::function<void(const Record&, std::string_view, RecordOrigin)>& fn) {
  json::od::parser parser;
  for (size_t i = 0; i < arc.Records.size(); ++i) {
    // A record without an entry in RecordURLs is offered to the filter with an empty URL.
    std::string_view canonical = i < arc.RecordURLs.size() ? std::string_view(arc.RecordURLs[i]) : std::string_view();
    if (walk.wanted && !walk.wanted(canonical)) continue;
    // r lives for one round of the loop, so fn must copy whatever it wants to keep. A true result
    // from parseWithin means failure.
    Record r;
    if (json::parseWithin(parser, arc.Records[i], arc.buffers, [&r](json::od::value& v) { return decode(v, &r); })) {
      continue;
    }
    fn(r, canonicalURLView(r.url), RecordOrigin::Document);
  }
  auto walkList = [&](const std::vector<Record>& list, RecordOrigin origin) {
    for (const Record& r : list) {
      std::string_view canonical = canonicalURLView(r.url);
      if (walk.wanted && !walk.wanted(canonical)) continue;
      fn(r, canonical, origin);
    }
  };
  walkList(arc.DeltaRecords, RecordOrigin::Collected);
  if (walk.branchLog) walkList(arc.BranchRecords, RecordOrigin::Branch);
}

// The caller must pass a position inside the chosen list. A log record is returned as a copy; a
// document record is decoded afresh on each call.
std::optional<Record> storedRecord(const Archive& arc, RecordOrigin origin, size_t number) {
  switch (origin) {
    case RecordOrigin::Document: {
      json::od::parser parser;
      Record r;
      if (json::parseWithin(parser, arc.Records[number], arc.buffers, [&r](json::od::value& v) { return decode(v, &r); })) {
        return std::nullopt;
      }
      return r;
    }
    case RecordOrigin::Collected:
      return arc.DeltaRecords[number];
    case RecordOrigin::Branch:
      return arc.BranchRecords[number];
  }
  return std::nullopt;
}

bool lowerContains(std::string_view text, std::string_view lowerNeedle) {
  if (lowerNeedle.empty()) return true;
  return lowersToItself(text) ? contains(text, lowerNeedle) : contains(toLower(text), lowerNeedle);
}

}  // namespace tov
