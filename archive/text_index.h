// The lower-cased transcript text of stored records, kept beside the archive
// so that a search scans one contiguous arena instead of decoding every record
// again, plus the few facts of each record that the quality grades read.
// Lower-casing is `toLower`, the searches' own, so a hit here is exactly a
// line for which lower-casing and a substring test would say yes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/record.h"

namespace tov {

// What a report needs to know of one record without decoding it.
enum RecordFact : uint8_t {
  kRecordDecodes = 1,          // it decodes (every walk skips one that does not)
  kRecordInitial = 2,          // its branch is an initial-display label
  kRecordNoJPLines = 4,        // it has no JP line
  kRecordNoEvent = 8,          // its event is empty
  kRecordFailureWarning = 16,  // a parse warning mentions 失敗, 欠落 or エラー
  kRecordReviewFlags = 32,     // it carries review flags
};
// A parse warning that reports a failure: it mentions 失敗, 欠落 or エラー.
bool isFailureWarning(std::string_view warning);
// The facts above of a decoded record.
uint8_t recordFacts(const Record& r);

// One line or utterance found by a search: the record's number in the list
// the index was built from, and the line's or utterance's number in it.
struct TextHit {
  uint32_t record = 0;
  uint32_t item = 0;
  bool operator==(const TextHit&) const = default;
};

// The JP lines and utterances of a list of records, in stored order. Built by
// adding the records one by one; searched without decoding anything.
class RecordTextIndex {
 public:
  // Adds the next record of the list; null stands for one that does not decode.
  void add(const Record* r);
  // Appends the records of `other` after these.
  void append(const RecordTextIndex& other);

  size_t records() const { return facts_.size(); }
  uint8_t facts(size_t record) const { return facts_[record]; }

  // The JP lines whose lower-cased form contains `needle` (lower-cased, not
  // empty), in stored order. Large indexes are scanned on two threads.
  std::vector<TextHit> linesContaining(std::string_view needle) const;
  // The utterances that have a speaker whose lower-cased form contains
  // `speaker` (lower-cased, not empty) and, unless `text` is empty, whose
  // lower-cased text contains `text`; in stored order.
  std::vector<TextHit> utterancesOf(std::string_view speaker, std::string_view text) const;

  // Bytes held, for the memory figures.
  size_t memoryBytes() const;

 private:
  static constexpr uint32_t kNoSpeaker = UINT32_MAX;
  static constexpr uint32_t kOwnText = 0x80000000u;  // utterance text kept in extra_, not a JP line

  uint32_t speakerId(const std::string& lowered);
  std::string_view line(size_t k) const { return {lines_.data() + lineStart_[k], lineStart_[k + 1] - lineStart_[k]}; }
  std::string_view utteranceText(size_t u) const;
  void linesIn(std::string_view needle, size_t from, size_t to, std::vector<TextHit>* out) const;
  void utterancesIn(const std::vector<uint8_t>& speakerMatches, std::string_view text, size_t from, size_t to,
                    std::vector<TextHit>* out) const;

  std::string lines_;                       // lower-cased JP lines back to back
  std::vector<uint64_t> lineStart_{0};      // line k is lines_[lineStart_[k], lineStart_[k + 1])
  std::vector<uint32_t> recordLine_{0};     // first line of each record, then the line count
  std::vector<uint32_t> recordUtterance_{0};
  std::vector<uint32_t> speaker_;           // per utterance: the speaker's number or kNoSpeaker
  std::vector<uint32_t> text_;              // per utterance: its JP line, or kOwnText | its number in extra_
  std::string extra_;                       // utterance texts that are no JP line of their record
  std::vector<uint64_t> extraStart_{0};
  std::vector<std::string> speakers_;       // distinct lower-cased speakers
  std::unordered_map<std::string, uint32_t> speakerIds_;
  std::vector<uint8_t> facts_;
};

// Builds the index of `count` records, reading record i through read(i, &r)
// (false when it does not decode); on two threads when there are many.
std::shared_ptr<const RecordTextIndex> buildRecordTextIndex(size_t count,
                                                            const std::function<bool(size_t, Record*)>& read);

// The indexes an archive keeps beside its records: the document's (built once,
// shared with the archives made from this one with the same records) and the
// collection and branch logs' records (extended as the logs grow). Safe for
// concurrent readers.
class TextIndexCache {
 public:
  // The document index, built by `build` on first use.
  std::shared_ptr<const RecordTextIndex> document(
      const std::function<std::shared_ptr<const RecordTextIndex>()>& build) const;
  // The index of a log's records, extended to cover all of `records`.
  // `which` is 0 for the collection log and 1 for the branch log.
  std::shared_ptr<const RecordTextIndex> appended(int which, const std::vector<Record>& records) const;
  // Takes over `from`'s document index when it is built.
  void shareDocument(const TextIndexCache& from);

  // Entry number of each document record (-1 for none), built once.
  const std::vector<int32_t>& recordEntries(const std::function<std::vector<int32_t>()>& build) const;

 private:
  mutable std::mutex buildMu_;  // held while the document index is built
  mutable std::mutex mu_;       // guards the pointers
  mutable std::shared_ptr<const RecordTextIndex> document_;
  mutable std::shared_ptr<RecordTextIndex> appended_[2];
  mutable std::once_flag entriesOnce_;
  mutable std::vector<int32_t> recordEntries_;
};

}  // namespace tov
