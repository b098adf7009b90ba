/*
 * Holds a JSON object of text lists as ready-made compact and indented text, with the position of
 * each entry in both. build() decodes a root member once and writes both forms; with() derives a
 * new member by copying unchanged stretches and writing only the changed entries. Entries stay in
 * ascending key order throughout, which the binary searches in find() and with() depend on. Their
 * keys are views into strings that members share, so those strings must neither move nor grow past
 * their reserve.
 */
#include "archive/string_list_member.h"

#include <algorithm>

namespace tov {

namespace od = json::od;

namespace {

// `"key":[...]`, exactly as the member's writer puts the entry between its
// neighbours' commas.
std::string entryText(std::string_view key, const List<std::string>& list) {
  JsonWriter w;
  w.beginObject().stringList(key, list).endObject();
  std::string s = w.take();
  // Cuts off the outer braces: {"a":["x"]} becomes "a":["x"].
  return s.substr(1, s.size() - 2);
}

// Counts the key as written, with quotes and escapes, so a one-letter key gives 3. appendEntry
// needs this to find where the list begins.
size_t keyTextSize(std::string_view key) {
  std::string k;
  appendJsonString(k, key);
  return k.size();
}

}  // namespace

bool addDistinct(List<std::string>& list, const std::string& value) {
  for (const auto& v : list) {
    if (v == value) return false;
  }
  list.push_back(value);
  return true;
}

void StringLists::add(const std::string& key, const std::string& value) {
  // The test comes before lists[key], so an empty value does not create an entry for the key.
  if (!value.empty()) addDistinct(lists[key], value);
}

Error decode(od::value& v, StringLists* out) {
  return json::forEachField(v, [&](std::string_view key, od::value& val) {
    List<std::string>& list = out->lists[std::string(key)];
    // Emptied before decoding, so for a repeated key only the last list remains.
    list = List<std::string>();
    return json::decode(val, &list);
  });
}

void toJson(JsonWriter& w, const StringLists& m) {
  w.beginObject();
  for (const auto& [key, list] : m.lists) w.stringList(key, list);
  w.endObject();
}

void StringListMember::appendEntry(Bytes& out, std::string_view key, std::string_view entry, size_t keySize) {
  bool first = entries_.empty();
  if (!first) out.append(",", 1);
  // Taken after the comma, so `at` points at the key's opening quote. For "a":["x"] right after
  // the brace: at 1, valueAt 1 + 3 + 1 = 5, size 9.
  Entry e{key, out.size(), out.size() + keySize + 1, entry.size(), 0, 0};
  out.append(entry.data(), entry.size());
  indented_ += first ? "\n    " : ",\n    ";
  e.indentedAt = indented_.size();
  appendRawJson(indented_, entry, /*indent=*/true, /*depth=*/2);
  e.indentedSize = indented_.size() - e.indentedAt;
  entries_.push_back(e);
}

// The indented text is what appendRawJson(text(), indent, depth 1) gives:
// "{", then each entry after "\n" and four spaces (and a comma before all
// but the first), then "\n  }"; "{}" when there is none.
Result<std::shared_ptr<const StringListMember>> StringListMember::build(const json::RawMap& root,
                                                                       std::string_view key) {
  StringLists decoded;
  TOV_RETURN_IF_ERROR(json::readField(root, key, &decoded));
  auto m = std::make_shared<StringListMember>();
  auto it = root.find(key);
  if (it != root.end()) m->source_ = it->second;
  auto keys = std::make_shared<std::string>();
  size_t keyBytes = 0;
  for (const auto& [k, list] : decoded.lists) keyBytes += k.size();
  keys->reserve(keyBytes);
  // All keys are joined before a view is taken, so the views made below are not upset by the
  // string growing.
  for (const auto& [k, list] : decoded.lists) keys->append(k);
  m->keys_.push_back(keys);
  m->entries_.reserve(decoded.lists.size());
  Bytes out;
  out.append("{", 1);
  m->indented_ = "{";
  size_t at = 0;
  for (const auto& [k, list] : decoded.lists) {
    std::string_view stored(keys->data() + at, k.size());
    at += k.size();
    m->appendEntry(out, stored, entryText(k, list), keyTextSize(k));
  }
  out.append("}", 1);
  // Skipped without entries, which keeps the empty form at {} with no line break inside.
  if (!m->entries_.empty()) m->indented_ += "\n  ";
  m->indented_ += '}';
  m->text_ = std::make_shared<const Bytes>(std::move(out));
  return std::shared_ptr<const StringListMember>(std::move(m));
}

std::optional<List<std::string>> StringListMember::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return e.key < k; });
  if (it == entries_.end() || it->key != key) return std::nullopt;
  // The range below is the list alone: with at 1, valueAt 5 and size 9 it takes 1 + 9 - 5 = 5
  // bytes, ["x"].
  List<std::string> list;
  // The text was written from decoded lists, so it decodes again.
  (void)json::decodeRaw(text().substr(it->valueAt, it->at + it->size - it->valueAt), &list);
  return list;
}

std::shared_ptr<const StringListMember> StringListMember::with(
    const std::map<std::string, List<std::string>>& changes) const {
  auto m = std::make_shared<StringListMember>();
  // A weak link, so a chain of edits does not keep all its earlier members alive.
  m->parent_ = weak_from_this();
  m->keys_ = keys_;
  // Only keys new to the member are stored again: a replaced entry keeps its key.
  auto keys = std::make_shared<std::string>();
  std::vector<std::string> texts;
  size_t keyBytes = 0, textBytes = 0;
  for (const auto& [k, list] : changes) {
    keyBytes += k.size();
    texts.push_back(entryText(k, list));
    textBytes += texts.back().size() + 1;
  }
  // Room for all changed keys, replaced ones included. The appends below rely on it: a
  // reallocation would leave earlier views dangling.
  keys->reserve(keyBytes);
  m->keys_.push_back(keys);

  Bytes out;
  out.reserve(text_->size() + textBytes);
  out.append("{", 1);
  m->indented_.reserve(indented_.size() + 2 * textBytes);
  m->indented_ = "{";
  m->entries_.reserve(entries_.size() + changes.size());
  const char* text = text_->data();
  // Old entries [from, to) stay: their texts, with the commas between them,
  // are copied in one piece.
  auto keep = [&](size_t from, size_t to) {
    if (from == to) return;
    const bool first = m->entries_.empty();
    if (!first) out.append(",", 1);
    m->indented_ += first ? "\n    " : ",\n    ";
    const Entry& a = entries_[from];
    const Entry& z = entries_[to - 1];
    const size_t at = out.size(), indentedAt = m->indented_.size();
    out.append(text + a.at, z.at + z.size - a.at);
    m->indented_.append(indented_, a.indentedAt, z.indentedAt + z.indentedSize - a.indentedAt);
    for (size_t i = from; i < to; ++i) {
      Entry e = entries_[i];
      // Must come before `at` is updated, since it uses the old value. If a stretch from 11 is
      // copied to 15, an entry at 21 with valueAt 25 moves to 25 and 29.
      e.valueAt = e.valueAt - e.at + at + (e.at - a.at);
      e.at = at + (e.at - a.at);
      e.indentedAt = indentedAt + (e.indentedAt - a.indentedAt);
      m->entries_.push_back(e);
    }
  };
  // Merges two sorted sequences in one pass. With entries a, c, d and changes b, c: a is copied, b
  // is inserted, c is replaced, and the final keep() copies d.
  size_t next = 0, n = 0;
  for (const auto& [k, list] : changes) {
    auto it = std::lower_bound(entries_.begin() + static_cast<ptrdiff_t>(next), entries_.end(), std::string_view(k),
                               [](const Entry& e, std::string_view key) { return e.key < key; });
    size_t pos = static_cast<size_t>(it - entries_.begin());
    keep(next, pos);
    std::string_view stored;
    if (pos < entries_.size() && entries_[pos].key == k) {
      stored = entries_[pos].key;
      // Steps over the old entry so that it is not copied; for a new key `next` stays at pos, and
      // the entry there is still to come.
      next = pos + 1;
    } else {
      // Within the reserved capacity: the views taken before stay valid.
      stored = std::string_view(keys->data() + keys->size(), k.size());
      keys->append(k);
      next = pos;
    }
    m->appendEntry(out, stored, texts[n++], keyTextSize(k));
    m->changedKeys_.push_back(k);
  }
  keep(next, entries_.size());
  out.append("}", 1);
  if (!m->entries_.empty()) m->indented_ += "\n  ";
  m->indented_ += '}';
  m->text_ = std::make_shared<const Bytes>(std::move(out));
  // No root text exists for this member yet, so it stands for its own.
  m->source_ = m->text();
  return m;
}

}  // namespace tov
