// The metadata overlay: the registry root keys stored whole beside the
// snapshot in `<active>.metadata.json`, and metadataEdit, the one operation
// through which every registry change is made. The snapshot file itself is
// never rewritten.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "archive/archive.h"
#include "archive/string_list_member.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/result.h"

namespace tov {

// The editable copy of an archive's root that metadataEdit hands to an edit:
// a map from root key to raw JSON. Edits read keys with read() and write each
// changed key back whole with set() or write().
class EditableRoot {
 public:
  explicit EditableRoot(json::RawMap root, const Archive* base = nullptr) : map_(std::move(root)), base_(base) {}

  const json::RawMap& map() const { return map_; }
  // The archive whose root was copied (null when there is none): what it
  // derived from a member still holding the same text answers for that
  // member without decoding it again (see holdsBaseText).
  const Archive* base() const { return base_; }
  // True while `key` holds the very text of the base archive's root.
  bool holdsBaseText(std::string_view key) const;
  // json::readField on the copy: an absent key or null gives the empty T.
  template <class T>
  Error read(std::string_view key, T* out) const {
    return json::readField(map_, key, out);
  }
  // The member `key` (`eventOwners` or `sourceEvents`) as the edits write
  // it: the base archive's while the copy holds its text, the one set with
  // setListMember while it is in place, else built from the copy's text; the
  // decoding error of read() when it does not decode.
  Result<std::shared_ptr<const StringListMember>> listMember(std::string_view key) const;
  // Replaces (or adds) `key` with `member`'s text. The edit machinery takes
  // over what the member knows (which lists changed, its indented form)
  // instead of checking, re-reading and indenting the whole text again.
  void setListMember(std::string_view key, std::shared_ptr<const StringListMember> member);
  // The member set for `key` while the copy holds its text; null otherwise.
  std::shared_ptr<const StringListMember> listMemberSet(std::string_view key) const;
  // Replaces (or adds) `key` with the complete JSON value `json`.
  void set(std::string_view key, std::string json);
  // set() with the JSON that toJson(JsonWriter&, const T&) writes.
  template <class T>
  void write(std::string_view key, const T& value) {
    JsonWriter w;
    toJson(w, value);
    set(key, w.take());
  }

 private:
  json::RawMap map_;
  const Archive* base_ = nullptr;
  std::deque<std::string> owned_;  // texts of set(); a deque keeps their views valid
  std::map<std::string, std::shared_ptr<const StringListMember>, std::less<>> listMembers_;
};

// An edit function: changes overlay keys of the root it is given, or fails.
using MetadataEditFn = std::function<Error(EditableRoot& root)>;

// Where the active archive lives: the data folder, the active snapshot name
// and the slot that holds the loaded archive (null when none).
struct ArchiveSlot {
  const std::string& folder;
  const std::string& active;
  std::shared_ptr<Archive>& arc;
};

// Runs `edit` once on a copy of the archive's root; stores every overlay key
// whose value changed (byte for byte) in a copy of the overlay; rebuilds the
// archive from the document with that overlay and carries over everything
// observed since the load; writes the overlay file; and only then replaces
// the archive in `slot`. Any failure leaves the archive and the files as they
// were. Changes the edit makes to keys outside the overlay set are dropped,
// so the archive in memory is always the one the next start-up loads.
//
// The result and the errors are those of loading the whole combined document
// again, but only what an overlay can change is decoded and checked again:
// the members no overlay may replace (records, completed, branch audits,
// text rechecks) passed the loader's checks with the same texts before, so
// what the loader derived from them is taken over; and when no key the
// loader reads changed (only source pages, scans or histories), loading and
// replaying again would give the archive in place, which is then taken over
// whole.
// REQUIRES: the caller holds the server's lock for writing.
Error metadataEdit(ArchiveSlot slot, const MetadataEditFn& edit);

// The same for a caller that holds no lock: the edit, its checks and the
// rebuild run under the read lock of `mu`, so readers go on meanwhile (on
// the largest archive a scanned page's edit takes seconds); the write lock
// is taken only to replay what was observed in between, write the overlay
// file and put the new archive in place. When the archive was replaced in
// between, the edit is made again on the new one; after two such misses, it
// is made under the write lock throughout. `allowedLocked`, when given, runs
// under the write lock right before the edit is put in place (or made); its
// error ends the edit with nothing changed. `afterPrepareForTest` runs with
// no lock held between the two steps.
Error metadataEditBesideReaders(ArchiveSlot slot, std::shared_mutex& mu, const MetadataEditFn& edit,
                                const std::function<void()>& afterPrepareForTest = {},
                                const std::function<Error()>& allowedLocked = {});

// Carries the observations of `old` over to the rebuilt `neu`: its source
// name and hash, then every collection delta, branch audit and text recheck
// applied since the load, in order. The first failing apply is returned.
Error replayCurrent(const Archive& old, Archive& neu);

// How many observations of each kind an archive has applied since its load.
struct ObservationMarks {
  size_t added = 0, branchAudits = 0, textRechecks = 0;
};
ObservationMarks observationMarks(const Archive& arc);
// Applies to `neu` the observations of `old` after the marks `from`.
Error replaySince(const Archive& old, Archive& neu, const ObservationMarks& from);

// The overlay file's content: one object, keys in ascending byte order, two
// spaces of indentation. `indentedOf`, when given, may answer for a member
// with the indented text it already has (empty: none).
using IndentedMemberFn = std::function<std::string_view(std::string_view key, std::string_view value)>;
std::string overlayFileText(const json::RawMap& overlay, const IndentedMemberFn& indentedOf = {});
// The same handed to `emit` in pieces, the indented texts given as they are.
void overlayFilePieces(const json::RawMap& overlay, const IndentedMemberFn& indentedOf,
                       const std::function<void(std::string_view piece)>& emit);

}  // namespace tov
