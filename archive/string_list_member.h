// A root member mapping texts to lists of texts (`eventOwners`,
// `sourceEvents`) in the form the edits write it, with the place of each
// entry in that text: an edit that changes a few lists writes the new member
// by splicing, instead of decoding and encoding every list, and the overlay
// file takes its indented form the same way.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/result.h"

namespace tov {

// Adds `value` to `list` unless it is already there; true when added.
bool addDistinct(List<std::string>& list, const std::string& value);

// The decoded member: key → list in ascending key order, each list in
// first-added order. A later duplicate key replaces an earlier one.
struct StringLists {
  std::map<std::string, List<std::string>> lists;
  // Adds `value` to the list of `key` unless it is empty or already there.
  void add(const std::string& key, const std::string& value);
};
Error decode(json::od::value& v, StringLists* out);
void toJson(JsonWriter& w, const StringLists& m);

class StringListMember : public std::enable_shared_from_this<StringListMember> {
 public:
  // The member `key` of `root` as EditableRoot::read decodes it and write()
  // writes it again (absent: the empty member); the decoding error when it
  // does not decode.
  static Result<std::shared_ptr<const StringListMember>> build(const json::RawMap& root, std::string_view key);

  // The compact text: what write() of the decoded member gives.
  std::string_view text() const { return text_->view(); }
  // The padded buffer that holds text().
  const std::shared_ptr<const Bytes>& buffer() const { return text_; }
  // text() indented as the overlay file holds a member (depth 1).
  std::string_view indented() const { return indented_; }
  // True when this member was built from, or is, the root text `rootText`
  // (the same bytes in the same place).
  bool standsFor(std::string_view rootText) const {
    auto same = [&](std::string_view t) { return rootText.data() == t.data() && rootText.size() == t.size(); };
    return same(source_) || same(text());
  }

  // The list of `key`; nothing when the member has no entry for it.
  std::optional<List<std::string>> find(std::string_view key) const;

  // This member with the lists of `changes` replacing or joining its entries.
  std::shared_ptr<const StringListMember> with(const std::map<std::string, List<std::string>>& changes) const;
  // For a member made by with(): the member it was made from while that is
  // still alive, and the keys whose lists the change replaced or added.
  std::shared_ptr<const StringListMember> parent() const { return parent_.lock(); }
  const std::vector<std::string>& changedKeys() const { return changedKeys_; }

 private:
  // One entry: `"key":[...]` in the compact text, `"key": [ ... ]` in the
  // indented one. `valueAt` is where the list starts in the compact text.
  struct Entry {
    std::string_view key;
    size_t at = 0, valueAt = 0, size = 0;
    size_t indentedAt = 0, indentedSize = 0;
  };
  std::shared_ptr<const Bytes> text_;
  std::string indented_;
  std::string_view source_;
  std::vector<Entry> entries_;
  // Storage of the keys the entries view; shared with the members made from this one.
  std::vector<std::shared_ptr<const std::string>> keys_;
  std::weak_ptr<const StringListMember> parent_;
  std::vector<std::string> changedKeys_;

  // Appends compact entry text `entry` and its indented form (each after
  // its separator) and notes the entry under `key`.
  void appendEntry(Bytes& out, std::string_view key, std::string_view entry, size_t keyTextSize);
};

}  // namespace tov
