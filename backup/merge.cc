/*
 * Merges an incoming document into the current archive and keeps a backup of the state before.
 * mergeRoots works on two maps of raw JSON members: a Merger starts from the current root, its
 * steps decode just enough to choose incoming entries and append their raw text, and current
 * entries win where both sides disagree. prepareMerge does the long work on temporary files;
 * commitMerge then puts the backup in place first and the merged import second. mergeBytes runs
 * both in one go, or a plain import when there is no current archive.
 */
#include "backup/merge.h"

#include <future>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/load_archive.h"
#include "backup/export.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/text.h"
#include "core/urls.h"
#include "registry/registry_records.h"
#include "core/url_classes.h"

namespace tov {

namespace od = json::od;

void toJson(JsonWriter& w, const MergeSummary& s) {
  w.beginObject().field("collisionCount", s.collisionCount).field("completed", s.completed);
  w.stringList("conflicts", s.conflicts)
      .field("newCharacters", s.newCharacters)
      .field("newRecords", s.newRecords)
      .field("newSourcePages", s.newSourcePages)
      .field("newUrls", s.newUrls)
      .field("premergeFile", s.premergeFile)
      .field("queue", s.queue)
      .field("records", s.records)
      .endObject();
}

void toJson(JsonWriter& w, const MergeAnswer& a) {
  // `merge` is empty when mergeBytes found no current archive and made a plain import, whose
  // summary is then the answer.
  if (a.merge) {
    toJson(w, *a.merge);
  } else {
    toJson(w, a.import);
  }
}

std::string premergeFileName(TimePoint t) { return "premerge-" + formatFileTime(t) + ".json"; }

namespace {

size_t skipSpace(std::string_view text, size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t')) ++i;
  return i;
}

// The values inside the JSON array or object `text` (valid JSON) as views
// into it, each object member as its key literal and value; null has none.
struct RawMember {
  std::string_view key;  // the key's literal with quotes; empty in an array
  std::string_view value;
};
// Walks the top level only: json::valueLength steps over a nested value whole. `{"a" : 1,
// "b":[2,3]}` gives the pairs `"a"`/`1` and `"b"`/`[2,3]`. Duplicate keys are all kept, and the
// views last as long as the buffer behind `text`.
std::vector<RawMember> rawMembers(std::string_view text) {
  std::vector<RawMember> out;
  size_t i = skipSpace(text, 0);
  if (i >= text.size() || (text[i] != '[' && text[i] != '{')) return out;
  const bool object = text[i] == '{';
  i = skipSpace(text, i + 1);
  while (i < text.size() && text[i] != ']' && text[i] != '}') {
    RawMember m;
    if (object) {
      m.key = text.substr(i, json::valueLength(text.substr(i)));
      // The inner call stops at the colon, the outer one at the value: in `{"a" : 1}` the key ends
      // before index 4, the colon is at 5 and the value at 7.
      i = skipSpace(text, skipSpace(text, i + m.key.size()) + 1);  // past the colon
    }
    m.value = text.substr(i, json::valueLength(text.substr(i)));
    out.push_back(m);
    i = skipSpace(text, i + m.value.size());
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
  }
  return out;
}

// True when `text` is a JSON array or null.
bool isListOrNull(std::string_view text) {
  size_t i = skipSpace(text, 0);
  return i < text.size() && (text[i] == '[' || text.substr(i, 4) == "null");
}

// An empty view means absent; it cannot be mistaken for a value, as no JSON value has an empty
// text.
std::string_view member(const json::RawMap& root, std::string_view key) {
  auto it = root.find(key);
  return it == root.end() ? std::string_view() : it->second;
}

// The member `key` decoded as a list of T (absent or null: empty); a
// decoding error is returned.
template <class T>
Error readList(od::parser& parser, const json::RawMap& root, std::string_view key, std::vector<T>* out) {
  out->clear();
  std::string_view text = member(root, key);
  if (text.empty()) return Error();
  List<T> list;
  TOV_RETURN_IF_ERROR(json::parseText(parser, text, [&](od::value& v) { return json::decodeList(v, &list); }));
  *out = std::move(list.items());
  return Error();
}

// The two members of a record the merge looks at.
struct RecordHead {
  std::string url;
  List<std::string> jpLines;
};
Error decode(od::value& v, RecordHead* out) {
  return json::forEachField(v, [&](std::string_view key, od::value& val) -> Error {
    if (key == "url") return json::decode(val, &out->url);
    if (key == "jpLines") return json::decode(val, &out->jpLines);
    // Members the merge does not use are still checked, so a record that is broken elsewhere is
    // refused here and not copied raw into the merged document.
    return json::validate(val);
  });
}

using ListMap = std::map<std::string, List<std::string>, std::less<>>;

Error readListMap(od::parser& parser, const json::RawMap& root, std::string_view key, ListMap* out) {
  out->clear();
  std::string_view text = member(root, key);
  if (text.empty()) return Error();
  return json::parseText(parser, text, [&](od::value& v) {
    return json::forEachField(v, [&](std::string_view k, od::value& val) -> Error {
      List<std::string> list;
      TOV_RETURN_IF_ERROR(json::decode(val, &list));
      (*out)[std::string(k)] = std::move(list);
      return Error();
    });
  });
}

// A JSON array of the elements of `a` followed by `b` (texts as they are).
std::string joinArray(const std::vector<RawMember>& a, const std::vector<std::string_view>& b) {
  std::string out = "[";
  for (const auto& m : a) {
    if (out.size() > 1) out += ',';
    out.append(m.value);
  }
  for (std::string_view v : b) {
    if (out.size() > 1) out += ',';
    out.append(v);
  }
  out += ']';
  return out;
}

// Builds the merged root of one mergeRoots call.
class Merger {
 public:
  Merger(const json::RawMap& current, const json::RawMap& incoming) : cur_(current), in_(incoming) {
    // Keys that only the incoming root has are taken over whole here; the steps below then replace
    // members that need merging entry by entry. The values are views, so the buffers of both roots
    // must outlive the result.
    m_.root = current;
    for (const auto& [key, value] : incoming) m_.root.try_emplace(key, value);
  }

  // Runs first, since `queued_` filled here decides in completed() which marks are taken. With A
  // and B current and B, C, C incoming, only the first C is added and `newUrls` is 1.
  Error queue() {
    std::vector<Item> current, incoming;
    TOV_RETURN_IF_ERROR(readList(parser_, cur_, "queue", &current));
    TOV_RETURN_IF_ERROR(readList(parser_, in_, "queue", &incoming));
    for (const Item& item : current) queued_.insert(canonicalURL(item.url));
    // Walks the same array as the decoded list in the same order, so raws[i] is the text of
    // incoming[i]; copying that text keeps members that Item may not know.
    std::vector<RawMember> raws = rawMembers(member(in_, "queue"));
    std::vector<std::string_view> added;
    for (size_t i = 0; i < incoming.size(); ++i) {
      std::string url = canonicalURL(incoming[i].url);
      // One invalid URL ends the whole merge, even if the rest is good; sourceQueue() in contrast
      // passes over invalid entries.
      if (!normalizeURL(url)) return Error::msg("無効なURLが統合候補にあります");
      if (queued_.insert(url).second) {
        added.push_back(raws[i].value);
        ++m_.summary.newUrls;
      }
    }
    appendTo("queue", added);
    return Error();
  }

  // A row is matched by key first and by page ID second. Either match keeps the known row, and a
  // difference is reported as a conflict: with `k1` on page `p1` current, an incoming `k2` on `p1`
  // is reported and not added.
  Error characters() {
    std::vector<CharacterRow> current, incoming;
    TOV_RETURN_IF_ERROR(readList(parser_, cur_, "characters", &current));
    TOV_RETURN_IF_ERROR(readList(parser_, in_, "characters", &incoming));
    std::unordered_map<std::string, const CharacterRow*> byKey, byPage;
    auto index = [&](const CharacterRow& row) {
      byKey[row.key] = &row;
      // Rows without a page ID stay out of byPage; otherwise all of them would seem to share one
      // page.
      if (!row.pageId.empty()) byPage[row.pageId] = &row;
    };
    for (const CharacterRow& row : current) index(row);
    std::vector<RawMember> raws = rawMembers(member(in_, "characters"));
    std::vector<std::string_view> added;
    for (size_t i = 0; i < incoming.size(); ++i) {
      const CharacterRow& row = incoming[i];
      if (auto known = byKey.find(row.key); known != byKey.end()) {
        if (known->second->name != row.name || known->second->pageId != row.pageId) {
          conflict("人物キー競合: " + row.key);
        }
        continue;
      }
      if (auto known = byPage.find(row.pageId); !row.pageId.empty() && known != byPage.end()) {
        if (known->second->key != row.key) conflict("人物ID競合: " + row.pageId);
        continue;
      }
      added.push_back(raws[i].value);
      index(row);
      ++m_.summary.newCharacters;
    }
    appendTo("characters", added);
    return Error();
  }

  // eventOwners and sourceEvents: each incoming list joins the current one.
  Error joinLists(std::string_view key) {
    // Lists are joined key by key with the current entries first: `[a,b]` and `[b,"",c]` give
    // `[a,b,c]`. Keys that only the current map has keep their lists as they are.
    ListMap current, incoming;
    TOV_RETURN_IF_ERROR(readListMap(parser_, cur_, key, &current));
    TOV_RETURN_IF_ERROR(readListMap(parser_, in_, key, &incoming));
    if (incoming.empty()) return Error();
    for (const auto& [k, list] : incoming) {
      List<std::string> joined = List<std::string>::emptyList();
      // Holds views into `mine` and `list`, so `mine` may be replaced only after both were walked.
      std::unordered_set<std::string_view> seen;
      List<std::string>& mine = current[k];
      // The cast gives both pointers one type, which the braced list needs.
      for (const List<std::string>* part : {static_cast<const List<std::string>*>(&mine), &list}) {
        for (const std::string& s : *part) {
          if (!s.empty() && seen.insert(s).second) joined.push_back(s);
        }
      }
      mine = std::move(joined);
    }
    JsonWriter w;
    w.beginObject();
    for (const auto& [k, list] : current) w.stringList(k, list);
    w.endObject();
    set(key, w.take());
    return Error();
  }

  Error sourceQueue() {
    std::vector<SourcePage> current, incoming;
    TOV_RETURN_IF_ERROR(readList(parser_, cur_, "sourceQueue", &current));
    TOV_RETURN_IF_ERROR(readList(parser_, in_, "sourceQueue", &incoming));
    std::unordered_set<std::string> urls;
    for (const SourcePage& p : current) urls.insert(canonicalURL(p.url));
    std::vector<RawMember> raws = rawMembers(member(in_, "sourceQueue"));
    std::vector<std::string_view> added;
    for (size_t i = 0; i < incoming.size(); ++i) {
      if (validSourceURL(incoming[i].url) && urls.insert(canonicalURL(incoming[i].url)).second) {
        added.push_back(raws[i].value);
        ++m_.summary.newSourcePages;
      }
    }
    appendTo("sourceQueue", added);
    return Error();
  }

  // Scan results of source pages the current map lacks are added.
  Error sourceScans() {
    std::map<std::string, ScanEntry> current, incoming;
    // Decoding both maps checks their form; the output is built from the raw texts, and only the
    // keys of `current` are used afterwards.
    TOV_RETURN_IF_ERROR(json::readField(cur_, "sourceScans", &current));
    TOV_RETURN_IF_ERROR(json::readField(in_, "sourceScans", &incoming));
    std::map<std::string, std::string_view> merged;  // key → raw value; ascending byte order
    bool added = false;
    for (const auto* side : {&cur_, &in_}) {
      for (const RawMember& m : rawMembers(member(*side, "sourceScans"))) {
        std::string key;
        TOV_RETURN_IF_ERROR(json::parseText(parser_, m.key, [&](od::value& v) { return json::decode(v, &key); }));
        // Current results win, and among incoming duplicates the first does; the replacement below
        // therefore only concerns duplicates within the current map.
        if (side == &in_ && (current.count(key) || merged.count(key))) continue;
        added |= side == &in_;
        merged.insert_or_assign(std::move(key), m.value);  // a later duplicate replaces an earlier one
      }
    }
    if (!added) return Error();
    std::string out = "{";
    for (const auto& [key, value] : merged) {
      if (out.size() > 1) out += ',';
      appendJsonString(out, key);
      out += ':';
      out.append(value);
    }
    out += '}';
    set("sourceScans", std::move(out));
    return Error();
  }

  // Records of pages without text are taken, one per page; a page that
  // already has text keeps it and the collision is reported.
  Error records() {
    std::vector<RecordHead> current, incoming;
    TOV_RETURN_IF_ERROR(readList(parser_, cur_, "records", &current));
    TOV_RETURN_IF_ERROR(readList(parser_, in_, "records", &incoming));
    // Any current record marks its page, even one whose `jpLines` is empty, so no incoming record
    // can replace it.
    for (const RecordHead& r : current) withText_.insert(canonicalURL(r.url));
    std::vector<RawMember> raws = rawMembers(member(in_, "records"));
    std::vector<std::string_view> added;
    for (size_t i = 0; i < incoming.size(); ++i) {
      std::string url = canonicalURL(incoming[i].url);
      if (!normalizeURL(url)) return Error::msg("不正な本文URLがあります");
      if (withText_.count(url)) {
        conflict("本文URL競合（既存本文を保持）: " + url);
        continue;
      }
      // A record without `jpLines` is passed over and does not claim its page. Of three incoming
      // records for one new page, empty, text, text, the second is taken and the third skipped.
      if (taken_.count(url) || incoming[i].jpLines.empty()) continue;
      added.push_back(raws[i].value);
      taken_.insert(std::move(url));
      ++m_.summary.newRecords;
    }
    appendTo("records", added);
    return Error();
  }

  // Completed marks of pages that are queued and have text after the merge.
  Error completed() {
    List<std::string> current, incoming;
    TOV_RETURN_IF_ERROR(json::readField(cur_, "completed", &current));
    TOV_RETURN_IF_ERROR(json::readField(in_, "completed", &incoming));
    std::unordered_set<std::string> done;
    for (const std::string& url : current) done.insert(canonicalURL(url));
    std::vector<std::string> texts;
    for (const std::string& entry : incoming) {
      std::string url = canonicalURL(entry);
      // An incoming mark counts only for a page that is not yet done, is in the merged queue and
      // has a record from either side; other marks are dropped silently. This is why queue() and
      // records() must have run.
      if (done.count(url) || !queued_.count(url) || !(withText_.count(url) || taken_.count(url))) continue;
      std::string text;
      appendJsonString(text, url);
      texts.push_back(std::move(text));
      done.insert(std::move(url));
    }
    // The views are made only now, when `texts` no longer grows and its strings stay put; appendTo
    // copies them before they go.
    appendTo("completed", {texts.begin(), texts.end()});
    return Error();
  }

  // A history gains the incoming entries whose JSON text (without layout)
  // it does not hold yet. A value that is not a list is left as it is.
  void history(std::string_view key) {
    std::string_view current = member(cur_, key), incoming = member(in_, key);
    if (incoming.empty() || !isListOrNull(incoming) || (!current.empty() && !isListOrNull(current))) return;
    std::vector<RawMember> entries = rawMembers(current);
    std::unordered_set<std::string> seen;
    // `{"a": 1}` and `{"a":1}` compare equal here, while the same members in another order count
    // as a different entry.
    for (const RawMember& e : entries) seen.insert(compact(e.value));
    std::vector<std::string_view> added;
    for (const RawMember& e : rawMembers(incoming)) {
      if (seen.insert(compact(e.value)).second) added.push_back(e.value);
    }
    if (entries.empty() && added.empty()) {
      m_.root.erase(std::string(key));
      return;
    }
    appendTo(key, added);
  }

  MergedRoot take() {
    m_.summary.collisionCount = static_cast<int64_t>(conflicts_);
    return std::move(m_);
  }

 private:
  void conflict(std::string line) {
    // The counter goes up for every conflict, but the list stops at kListedConflicts lines, so
    // `collisionCount` can exceed the number of lines.
    if (conflicts_++ < kListedConflicts) m_.summary.conflicts.push_back(std::move(line));
  }

  void set(std::string_view key, std::string json) {
    // `root` holds a view of the stored text, so `made` must keep its earlier strings in place
    // when another is pushed.
    m_.made.push_back(std::move(json));
    m_.root.insert_or_assign(std::string(key), std::string_view(m_.made.back()));
  }

  // The current list `key` with `added` appended; unchanged when nothing was.
  void appendTo(std::string_view key, const std::vector<std::string_view>& added) {
    // Built from `cur_` and not from the merged root: a second call for the same key would lose
    // what the first one added.
    if (!added.empty()) set(key, joinArray(rawMembers(member(cur_, key)), added));
  }

  static std::string compact(std::string_view json) {
    std::string out;
    appendRawJson(out, json, /*indent=*/false, 0, /*escapeHtml=*/false);
    return out;
  }

  const json::RawMap& cur_;
  const json::RawMap& in_;
  MergedRoot m_;
  od::parser parser_;
  size_t conflicts_ = 0;
  std::unordered_set<std::string> queued_;    // queue URLs after the merge
  std::unordered_set<std::string> withText_;  // pages with current records
  std::unordered_set<std::string> taken_;     // pages whose record came from the incoming document
};

// The merged root as a compact document, keys in ascending byte order,
// written to a temporary file in `folder` and hashed as it is made.
Result<std::pair<TempFile, std::string>> writeRoot(const std::string& folder, const json::RawMap& root) {
  TOV_ASSIGN_OR_RETURN(TempFile file, TempFile::create(folder));
  Sha256 sha;
  Error written;
  std::string piece;
  JsonSink flush = [&](std::string& o) {
    sha.update(o);
    if (!written) written = file.write(o);
    o.clear();
    return !written;
  };
  bool first = true;
  piece += '{';
  for (const auto& [key, value] : root) {
    if (!first) piece += ',';
    first = false;
    appendJsonString(piece, key);
    piece += ':';
    if (!appendRawJson(piece, value, /*indent=*/false, 0, 4u << 20, flush)) break;
  }
  piece += '}';
  // Writes the rest. After a failed write it only hashes and clears, and the first error is
  // returned below.
  flush(piece);
  if (written) return written;
  return std::make_pair(std::move(file), sha.hex());
}

}  // namespace

// queue() and records() must come before completed(), which reads the sets they fill. The first
// failing step ends the merge, and the partial result is discarded.
Result<MergedRoot> mergeRoots(const json::RawMap& current, const json::RawMap& incoming) {
  Merger m(current, incoming);
  TOV_RETURN_IF_ERROR(m.queue());
  TOV_RETURN_IF_ERROR(m.characters());
  TOV_RETURN_IF_ERROR(m.joinLists("eventOwners"));
  TOV_RETURN_IF_ERROR(m.joinLists("sourceEvents"));
  TOV_RETURN_IF_ERROR(m.sourceQueue());
  TOV_RETURN_IF_ERROR(m.sourceScans());
  TOV_RETURN_IF_ERROR(m.records());
  TOV_RETURN_IF_ERROR(m.completed());
  for (std::string_view key : {"identityAutomationHistory", "runHistory", "sourceRunHistory"}) m.history(key);
  return m.take();
}

Result<PreparedMerge> prepareMerge(const std::string& folder, const ExportView& current, const Archive& incoming,
                                   std::string_view fileName) {
  // The export goes to the future premerge file and is read back mapped, so
  // the largest archive's export is never held in memory.
  auto saveFailed = [](const Error& e) { return errorf("統合前バックアップの保存失敗: %w", {e}); };
  auto created = TempFile::create(folder);
  if (!created.ok()) return saveFailed(created.error());
  TempFile premerge = std::move(created).value();
  Error written = exportArchive(current, [&](std::string_view piece) { return premerge.write(piece); });
  // The text is read back by path below, so buffered bytes must reach the file first.
  if (!written) written = premerge.flush();
  if (written) return saveFailed(written);
  // The sync runs beside the merge, which only reads the file. The lambda refers to `premerge`, so
  // get() must return before `premerge` is moved at the end.
  auto synced = std::async(std::launch::async, [&premerge] { return premerge.sync(); });
  auto exported = readFileBytes(premerge.path());
  // From here errors travel inside the Results, a step running only if the one before succeeded,
  // so that a failure still leads to get(). Views in the merged root point into `exported`, which
  // must stay until writeRoot is done.
  Result<json::RawMap> currentRoot = exported.ok() ? json::parseRawObject(*exported) : exported.error();
  Result<MergedRoot> merged = currentRoot.ok() ? mergeRoots(*currentRoot, incoming.Root) : currentRoot.error();
  auto document = merged.ok() ? writeRoot(folder, merged->root) : merged.error();
  Error syncError = synced.get();
  if (!document.ok()) return document.error();
  if (syncError) return saveFailed(syncError);
  auto& [file, digest] = *document;
  TOV_ASSIGN_OR_RETURN(PreparedImport import,
                       prepareImport(folder, "merged-" + baseName(fileName), std::move(file), std::move(digest)));
  return PreparedMerge{std::move(merged->summary), std::move(premerge), std::move(import)};
}

Result<MergeAnswer> commitMerge(const std::string& folder, PreparedMerge p) {
  MergeSummary summary = std::move(p.summary);
  summary.premergeFile = premergeFileName(currentTime());
  // The backup gets its final name before the import is committed: if this fails, the import is
  // not attempted, and if the import fails, the backup file remains.
  if (Error e = p.premerge.commit(joinPath(folder, summary.premergeFile))) {
    return errorf("統合前バックアップの保存失敗: %w", {e});
  }
  TOV_ASSIGN_OR_RETURN(ImportResult imported, commitImport(folder, std::move(p.import)));
  // These totals come from the imported document itself, while the `new...` counts were made by
  // the Merger. They are read before the import's summary is moved below.
  summary.queue = static_cast<int64_t>(imported.summary.queue);
  summary.completed = static_cast<int64_t>(imported.summary.completed);
  summary.records = static_cast<int64_t>(imported.summary.records);
  return MergeAnswer{std::move(summary), std::move(imported.summary), std::move(imported.arc),
                     std::move(imported.active)};
}

Result<MergeAnswer> mergeBytes(const std::string& folder, const Archive* current, std::string_view fileName,
                               std::shared_ptr<const Bytes> bytes) {
  if (!current) {
    // The import checks the document exactly as a merge would.
    TOV_ASSIGN_OR_RETURN(ImportResult imported, importBytes(folder, fileName, std::move(bytes)));
    return MergeAnswer{std::nullopt, std::move(imported.summary), std::move(imported.arc),
                       std::move(imported.active)};
  }
  TOV_ASSIGN_OR_RETURN(std::shared_ptr<Archive> incoming, loadArchive(bytes));
  // The caller holds the lock throughout: a view that does not own the archive.
  ExportView view = exportView(std::shared_ptr<const Archive>(std::shared_ptr<const Archive>(), current));
  TOV_ASSIGN_OR_RETURN(PreparedMerge prepared, prepareMerge(folder, view, *incoming, fileName));
  return commitMerge(folder, std::move(prepared));
}

}  // namespace tov
