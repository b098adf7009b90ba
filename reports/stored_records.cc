#include "reports/stored_records.h"

#include "core/json_read.h"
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

// The padded buffer of the archive holding `text`, if any.
const Bytes* bufferOf(const Archive& arc, std::string_view text) {
  for (const auto& b : arc.buffers) {
    if (text.data() >= b->data() && text.data() + text.size() <= b->data() + b->size()) return b.get();
  }
  return nullptr;
}

}  // namespace

void forEachStoredRecord(const Archive& arc, const RecordWalk& walk,
                         const std::function<void(const Record&, std::string_view, RecordOrigin)>& fn) {
  json::od::parser parser;
  const Bytes* buffer = nullptr;
  for (size_t i = 0; i < arc.Records.size(); ++i) {
    std::string_view raw = arc.Records[i];
    std::string_view canonical = i < arc.RecordURLs.size() ? std::string_view(arc.RecordURLs[i]) : std::string_view();
    if (walk.wanted && !walk.wanted(canonical)) continue;
    if (!buffer || raw.data() < buffer->data() || raw.data() + raw.size() > buffer->data() + buffer->size()) {
      buffer = bufferOf(arc, raw);
    }
    Record r;
    auto decodeInto = [&r](json::od::value& v) { return decode(v, &r); };
    Error e = buffer ? json::parseDocument(parser, raw.data(), raw.size(),
                                           buffer->capacity() - static_cast<size_t>(raw.data() - buffer->data()),
                                           decodeInto)
                     : json::parseText(parser, raw, decodeInto);
    if (e) continue;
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

}  // namespace tov
