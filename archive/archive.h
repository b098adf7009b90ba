// The in-memory archive: the imported document (kept as raw JSON) plus
// everything applied from the logs and the overlay since.
#pragma once

#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/branch_audit.h"
#include "archive/derived_caches.h"
#include "archive/record.h"
#include "archive/string_list_member.h"
#include "archive/text_index.h"
#include "archive/text_recheck.h"
#include "core/bytes.h"
#include "core/json_read.h"
#include "core/memory.h"

namespace tov {

// One queue entry of the document.
struct Item {
  std::string title;
  std::string url;
};

// One page as the API lists it (built by the loader, not stored).
struct Entry {
  std::string url;    // canonical
  std::string title;  // first queue title, white space collapsed
  std::string name;   // owners' names joined with "・"; omitted when empty
  bool saved = false;
};

// One line of the collection delta log.
struct Delta {
  std::string url;
  List<Record> records;
  std::string at;
};

// The content of active.json.
struct Catalog {
  std::string active;
};

using StringListMap = std::unordered_map<std::string, List<std::string>>;

// THREAD-SAFETY: an Archive is guarded by the server's lock; it is replaced as
// a whole on import, merge and overlay edits, and only ever added to otherwise.
// The lazily built members are safe to build from concurrent readers.
// A member added here must also be carried over by metadataEdit
// (archive/metadata_edit.cc).
struct Archive {
  // Destroyed last: the memory of a replaced archive goes back to the system.
  ReleaseFreedMemoryLast releaseMemoryLast;
  std::string SourceName;
  std::string SourceSHA;
  // Raw JSON texts point into `buffers` (the document and the overlay).
  json::RawMap Root;
  std::vector<Item> Queue;
  std::unordered_set<std::string> Completed;
  // How many URLs of Completed have an entry (kept current by the loader and applyDelta).
  int64_t CompletedEntries = 0;
  // One entry per distinct canonical queue URL, in first-seen order.
  std::vector<Entry> Entries;
  std::unordered_map<std::string, size_t> EntryIndex;  // canonical URL → index in Entries
  std::vector<std::string_view> Records;               // raw document records
  std::vector<Record> DeltaRecords;
  std::vector<Record> BranchRecords;
  std::vector<BranchAuditDelta> BranchAudits;
  std::vector<BranchAuditDelta> AddedBranchAudits;
  std::vector<TextRecheckAudit> TextRechecks;
  std::vector<TextRecheckAudit> AddedTextRechecks;
  std::unordered_map<std::string, std::string_view> LegacyByBranch;  // "url|branch" → raw record
  std::vector<Delta> Added;
  std::map<std::string, std::string, std::less<>> Names;
  int People = 0;
  json::RawMap Overlay;

  // Canonical URL of each raw document record (built by the loader).
  std::vector<std::string> RecordURLs;

  // Decoded `eventOwners` and `sourceEvents` (canonical URL → keys / source
  // pages), decoded from Root on first use.
  const StringListMap& Owners() const;
  const StringListMap& SourceEvents() const;

  // The member `key` (`eventOwners` or `sourceEvents`) as the registry
  // edits write it, built on first use or handed over by the edit that made
  // this archive; the decoding error when the member does not decode. It
  // reads only the root, which never changes in one archive, so a holder of
  // the archive may call it without the server's lock.
  Result<std::shared_ptr<const StringListMember>> listMember(std::string_view key) const;
  // Hands over `member`, which must stand for this archive's member `key`.
  void setListMember(std::string_view key, std::shared_ptr<const StringListMember> member);
  // The member listMember() has, without building it (null when none).
  std::shared_ptr<const StringListMember> builtListMember(std::string_view key) const;

  // The page-list search index, built on first use.
  // Entry i's lower-case text "title URL names" is blob[start[i], start[i+1]),
  // its names part begins at namesAt[i]. One contiguous blob keeps a scan of
  // every entry within the cache's reach.
  struct SearchIndex {
    std::string blob;
    std::vector<uint32_t> start;
    std::vector<uint32_t> namesAt;
    std::vector<uint32_t> rank;  // position of each entry in ascending URL order
    std::string_view text(size_t i) const { return {blob.data() + start[i], start[i + 1] - start[i]}; }
    // title + " " + URL
    std::string_view titleURL(size_t i) const { return {blob.data() + start[i], namesAt[i] - 1 - start[i]}; }
    std::string_view names(size_t i) const { return {blob.data() + namesAt[i], start[i + 1] - namesAt[i]}; }
  };
  const SearchIndex& search() const;

  // The lower-cased transcript text and facts of the stored records
  // (archive/text_index.h): the document's records, built once and shared with
  // the archives an overlay edit makes from this one, and the collection and
  // branch logs' records, extended as the logs grow.
  struct TextIndexes {
    std::shared_ptr<const RecordTextIndex> document, collected, branch;
  };
  // REQUIRES: the server's lock held, for reading at least (the logs' part
  // is extended here).
  TextIndexes textIndexes() const;
  // The document's part alone. It reads only what never changes in one
  // archive, so a warm-up thread may call it without the lock.
  std::shared_ptr<const RecordTextIndex> documentTextIndex() const;
  // Takes over the document index of `from`, whose records are these.
  void shareTextIndex(const Archive& from) { textIndex_.shareDocument(from.textIndex_); }
  // The entry of each document record by its canonical URL; -1 for none.
  const std::vector<int32_t>& RecordEntries() const;
  // The reports' caches over this archive; never carried to a new archive.
  DerivedCaches derived;

  // Owned storage behind the raw views above.
  std::vector<std::shared_ptr<const Bytes>> buffers;
  // Lets the kernel take back the pages of buffers mapped from files (see
  // Bytes::dropFilePages): for a long read of something else, such as a
  // backup checking what it wrote.
  void dropFilePages() const {
    for (const auto& b : buffers) b->dropFilePages();
  }

 private:
  mutable std::once_flag ownersOnce_, sourceEventsOnce_, searchOnce_;
  mutable StringListMap owners_, sourceEvents_;
  mutable SearchIndex search_;
  mutable std::mutex listMembersMu_;
  mutable std::map<std::string, std::shared_ptr<const StringListMember>, std::less<>> listMembers_;
  TextIndexCache textIndex_;

 public:

  const Entry* entry(const std::string& canonical) const {
    auto it = EntryIndex.find(canonical);
    return it == EntryIndex.end() ? nullptr : &Entries[it->second];
  }
};

void toJson(JsonWriter& w, const Item& i);
void toJson(JsonWriter& w, const Entry& e);
void toJson(JsonWriter& w, const Delta& d);
Error decode(json::od::value& v, Item* out);
Error decode(json::od::value& v, Delta* out);
Error decode(json::od::value& v, Catalog* out);

}  // namespace tov
