/*
 * Keeps the lowered text of many records in a few long strings with offset tables, so a search
 * scans memory without decoding records again. RecordTextIndex::add fills the tables record by
 * record, append joins two indexes built on separate threads, and the searches turn a position
 * back into a record and a number within it. TextIndexCache holds the document's index, built on
 * first use, and further ones that grow with appended records. Needles are compared as given, so
 * the caller has to lower them.
 */
#include "archive/text_index.h"

#include <algorithm>
#include <thread>

#include "archive/text_recheck.h"
#include "core/text.h"

namespace tov {

namespace {

// Below this many bytes (or items) a scan is not worth a second thread.
constexpr size_t kParallelBytes = size_t{4} << 20;
constexpr size_t kParallelRecords = 20000;

// Runs scan(from, to, out) over [0, n) in two halves, the second on its own
// thread, and joins the hits in order.
std::vector<TextHit> inTwoHalves(size_t n, bool parallel,
                                 const std::function<void(size_t, size_t, std::vector<TextHit>*)>& scan) {
  // Each half writes to its own vector, so no lock is needed. With n = 5 the halves are [0, 2) and
  // [2, 5), and adding the second after the first keeps the hits in ascending order.
  std::vector<TextHit> first;
  if (!parallel || n < 2) {
    scan(0, n, &first);
    return first;
  }
  size_t mid = n / 2;
  std::vector<TextHit> second;
  std::thread t([&] { scan(mid, n, &second); });
  scan(0, mid, &first);
  t.join();
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The record an item belongs to: the last record whose first item is at most `k`.
uint32_t recordOf(const std::vector<uint32_t>& firstItem, size_t k) {
  // upper_bound passes equal entries, which skips records without items: with starts 0, 2, 2, 5
  // and k = 2 the result is record 2, not the empty record 1. The table must begin with 0, and k
  // must lie below its last entry.
  auto it = std::upper_bound(firstItem.begin(), firstItem.end(), static_cast<uint32_t>(k));
  return static_cast<uint32_t>(it - firstItem.begin() - 1);
}

}  // namespace

bool isFailureWarning(std::string_view w) {
  return contains(w, "失敗") || contains(w, "欠落") || contains(w, "エラー");
}

uint8_t recordFacts(const Record& r) {
  // Set for any record that reaches this function; add stores 0 for one that could not be read.
  uint8_t f = kRecordDecodes;
  if (isInitialBranch(r.branch)) f |= kRecordInitial;
  if (r.jpLines.empty()) f |= kRecordNoJPLines;
  if (r.event.empty()) f |= kRecordNoEvent;
  for (const std::string& w : r.parseWarnings) {
    if (isFailureWarning(w)) {
      f |= kRecordFailureWarning;
      break;
    }
  }
  if (!r.reviewFlags.empty()) f |= kRecordReviewFlags;
  return f;
}

uint32_t RecordTextIndex::speakerId(const std::string& lowered) {
  // The size is read before the push, so a new name gets the index it is about to take in
  // speakers_.
  auto [it, added] = speakerIds_.try_emplace(lowered, static_cast<uint32_t>(speakers_.size()));
  if (added) speakers_.push_back(lowered);
  return it->second;
}

// A null record still gets a row, with no lines, no utterances and facts 0, so that record numbers
// stay in step with the source.
void RecordTextIndex::add(const Record* r) {
  if (r) {
    // lineStart_ has one entry more than there are lines, so its size minus 1 is the number of the
    // next line. This record's lines are [first, last).
    size_t first = lineStart_.size() - 1;
    for (const std::string& l : r->jpLines) {
      lines_ += toLower(l);
      lineStart_.push_back(lines_.size());
    }
    size_t last = lineStart_.size() - 1;
    for (const Utterance& u : r->utterances) {
      speaker_.push_back(u.speaker ? speakerId(toLower(*u.speaker)) : kNoSpeaker);
      std::string lowered = toLower(u.text);
      // Most utterances repeat a JP line of their record, most often the one
      // with the same number: those are kept once.
      uint32_t ref = kOwnText;
      // speaker_ already counts this utterance and recordUtterance_.back() is where the record
      // began. With 13 entries and a start of 10, this is utterance 2 of the record.
      size_t same = first + (speaker_.size() - 1 - recordUtterance_.back());
      if (same < last && line(same) == lowered) {
        ref = static_cast<uint32_t>(same);
      } else {
        // Just this record's lines are tried; a text equal to a line of another record is stored
        // as its own.
        for (size_t k = first; k < last; ++k) {
          if (line(k) == lowered) {
            ref = static_cast<uint32_t>(k);
            break;
          }
        }
      }
      if (ref == kOwnText) {
        // The kOwnText flag marks the rest of the value as a number in extraStart_ instead of a
        // line number, so both counts must stay below the flag.
        ref = kOwnText | static_cast<uint32_t>(extraStart_.size() - 1);
        extra_ += lowered;
        extraStart_.push_back(extra_.size());
      }
      text_.push_back(ref);
    }
  }
  // Written after the items, so the entry is the end of this record and the start of the next.
  recordLine_.push_back(static_cast<uint32_t>(lineStart_.size() - 1));
  recordUtterance_.push_back(static_cast<uint32_t>(speaker_.size()));
  facts_.push_back(r ? recordFacts(*r) : 0);
}

void RecordTextIndex::append(const RecordTextIndex& other) {
  const uint64_t lineBase = lines_.size(), extraBase = extra_.size();
  const uint32_t lineCount = static_cast<uint32_t>(lineStart_.size() - 1);
  const uint32_t extraCount = static_cast<uint32_t>(extraStart_.size() - 1);
  const uint32_t utteranceCount = static_cast<uint32_t>(speaker_.size());
  lines_ += other.lines_;
  for (size_t k = 1; k < other.lineStart_.size(); ++k) lineStart_.push_back(lineBase + other.lineStart_[k]);
  extra_ += other.extra_;
  for (size_t k = 1; k < other.extraStart_.size(); ++k) extraStart_.push_back(extraBase + other.extraStart_[k]);
  for (size_t k = 1; k < other.recordLine_.size(); ++k) recordLine_.push_back(lineCount + other.recordLine_[k]);
  for (size_t k = 1; k < other.recordUtterance_.size(); ++k) {
    recordUtterance_.push_back(utteranceCount + other.recordUtterance_[k]);
  }
  // Speaker ids belong to one index, so they are translated by name, and a name found in both
  // keeps the id it has here.
  std::vector<uint32_t> speakerMap(other.speakers_.size());
  for (size_t k = 0; k < other.speakers_.size(); ++k) speakerMap[k] = speakerId(other.speakers_[k]);
  for (uint32_t s : other.speaker_) speaker_.push_back(s == kNoSpeaker ? kNoSpeaker : speakerMap[s]);
  // Own texts shift by the count of extra texts, references by the count of lines. The flag is
  // removed for the sum and put back.
  for (uint32_t t : other.text_) text_.push_back(t & kOwnText ? kOwnText | ((t & ~kOwnText) + extraCount) : t + lineCount);
  facts_.insert(facts_.end(), other.facts_.begin(), other.facts_.end());
}

std::string_view RecordTextIndex::utteranceText(size_t u) const {
  uint32_t t = text_[u];
  if (!(t & kOwnText)) return line(t);
  size_t k = t & ~kOwnText;
  return {extra_.data() + extraStart_[k], extraStart_[k + 1] - extraStart_[k]};
}

// Searches the joined text of lines [from, to) and gives at most one hit per line, because after a
// hit the search goes on at the next line start.
void RecordTextIndex::linesIn(std::string_view needle, size_t from, size_t to, std::vector<TextHit>* out) const {
  const char* base = lines_.data();
  uint64_t pos = lineStart_[from], end = lineStart_[to];
  size_t k = from;
  while (pos < end) {
    size_t found = findBytes(std::string_view(base + pos, end - pos), needle);
    if (found == std::string_view::npos) break;
    uint64_t at = pos + found;
    // The line holding the match: the last one starting at or before it.
    k = static_cast<size_t>(std::upper_bound(lineStart_.begin() + k + 1, lineStart_.begin() + to + 1, at) -
                            lineStart_.begin() - 1);
    // Lines are joined without a separator: ab and cd are stored as abcd, where bc matches at 1
    // but ends at 3, past the line end 2. The search resumes one byte later, as a true match may
    // overlap this one.
    if (at + needle.size() > lineStart_[k + 1]) {  // runs into the next line: no match in this one
      pos = at + 1;
      continue;
    }
    uint32_t rec = recordOf(recordLine_, k);
    out->push_back({rec, static_cast<uint32_t>(k - recordLine_[rec])});
    pos = lineStart_[k + 1];
  }
}

std::vector<TextHit> RecordTextIndex::linesContaining(std::string_view needle) const {
  if (needle.empty()) return {};
  size_t n = lineStart_.size() - 1;
  return inTwoHalves(n, lines_.size() >= kParallelBytes,
                     [&](size_t from, size_t to, std::vector<TextHit>* out) { linesIn(needle, from, to, out); });
}

void RecordTextIndex::utterancesIn(const std::vector<uint8_t>& speakerMatches, std::string_view text, size_t from,
                                   size_t to, std::vector<TextHit>* out) const {
  uint32_t rec = 0;
  for (size_t u = from; u < to; ++u) {
    uint32_t s = speaker_[u];
    if (s == kNoSpeaker || !speakerMatches[s]) continue;
    // An empty text sets no condition, so the speaker alone decides.
    if (!text.empty() && utteranceText(u).find(text) == std::string_view::npos) continue;
    // rec carries over from hit to hit and is looked up again when u leaves its range. This also
    // corrects the starting 0 for the half that begins in the middle.
    if (u >= recordUtterance_[rec + 1] || u < recordUtterance_[rec]) rec = recordOf(recordUtterance_, u);
    out->push_back({rec, static_cast<uint32_t>(u - recordUtterance_[rec])});
  }
}

std::vector<TextHit> RecordTextIndex::utterancesOf(std::string_view speaker, std::string_view text) const {
  if (speaker.empty()) return {};
  std::vector<uint8_t> matches(speakers_.size());
  bool any = false;
  for (size_t k = 0; k < speakers_.size(); ++k) {
    // The substring test runs once per distinct name, which leaves the scan a table lookup per
    // utterance.
    matches[k] = speakers_[k].find(speaker) != std::string::npos;
    any = any || matches[k];
  }
  if (!any) return {};
  // This limit counts utterances: 4194304 / 16 = 262144.
  return inTwoHalves(speaker_.size(), speaker_.size() >= kParallelBytes / 16,
                     [&](size_t from, size_t to, std::vector<TextHit>* out) {
                       utterancesIn(matches, text, from, to, out);
                     });
}

size_t RecordTextIndex::memoryBytes() const {
  size_t n = lines_.capacity() + extra_.capacity() + facts_.capacity();
  n += (lineStart_.capacity() + extraStart_.capacity()) * sizeof(uint64_t);
  n += (recordLine_.capacity() + recordUtterance_.capacity() + speaker_.capacity() + text_.capacity()) *
       sizeof(uint32_t);
  for (const std::string& s : speakers_) n += sizeof(s) + s.capacity() * 2 + 32;  // the name and its map node
  return n;
}

std::shared_ptr<const RecordTextIndex> buildRecordTextIndex(size_t count,
                                                            const std::function<bool(size_t, Record*)>& read) {
  auto build = [&](size_t from, size_t to, RecordTextIndex* out) {
    for (size_t i = from; i < to; ++i) {
      Record r;
      out->add(read(i, &r) ? &r : nullptr);
    }
  };
  auto index = std::make_shared<RecordTextIndex>();
  if (count < kParallelRecords) {
    build(0, count, index.get());
    return index;
  }
  size_t mid = count / 2;
  RecordTextIndex second;
  // read runs on both threads at once, so it must allow concurrent calls. The thread fills second
  // alone, which is appended after the join to keep the records in order.
  std::thread t([&] { build(mid, count, &second); });
  build(0, mid, index.get());
  t.join();
  index->append(second);
  return index;
}

// buildMu_ is held through the slow build and mu_ just around the pointer, so appended and
// shareDocument need not wait for a build. build must not call document on this cache, as it would
// wait for itself.
std::shared_ptr<const RecordTextIndex> TextIndexCache::document(
    const std::function<std::shared_ptr<const RecordTextIndex>()>& build) const {
  {
    std::lock_guard lock(mu_);
    if (document_) return document_;
  }
  // One build at a time; whoever waited here finds it done.
  std::lock_guard building(buildMu_);
  {
    std::lock_guard lock(mu_);
    if (document_) return document_;
  }
  std::shared_ptr<const RecordTextIndex> built = build();
  std::lock_guard lock(mu_);
  document_ = built;
  return built;
}

// Relies on records growing at the end. A list shorter than the index starts a new index, but a
// row changed in place under the same count is not noticed.
std::shared_ptr<const RecordTextIndex> TextIndexCache::appended(int which, const std::vector<Record>& records) const {
  std::lock_guard lock(mu_);
  std::shared_ptr<RecordTextIndex>& index = appended_[which];
  if (!index) index = std::make_shared<RecordTextIndex>();
  if (index->records() > records.size()) index = std::make_shared<RecordTextIndex>();
  if (index->records() < records.size()) {
    // A reader may still scan the one it was given: extend a copy then.
    if (index.use_count() > 1) index = std::make_shared<RecordTextIndex>(*index);
    for (size_t i = index->records(); i < records.size(); ++i) index->add(&records[i]);
  }
  return index;
}

void TextIndexCache::shareDocument(const TextIndexCache& from) {
  std::shared_ptr<const RecordTextIndex> built;
  {
    // The two locks are taken one after the other, so two caches sharing with each other cannot
    // deadlock, and a cache may share with itself.
    std::lock_guard lock(from.mu_);
    built = from.document_;
  }
  std::lock_guard lock(mu_);
  // An index already present here is kept.
  if (!document_) document_ = std::move(built);
}

const std::vector<int32_t>& TextIndexCache::recordEntries(const std::function<std::vector<int32_t>()>& build) const {
  // Once build has succeeded, later calls ignore their argument; if it throws, the next call tries
  // again. The reference is valid as long as the cache lives.
  std::call_once(entriesOnce_, [&] { recordEntries_ = build(); });
  return recordEntries_;
}

}  // namespace tov
