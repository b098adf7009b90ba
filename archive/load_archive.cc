#include "archive/load_archive.h"

#include <algorithm>

#include "core/memory.h"
#include "core/text.h"
#include "core/urls.h"

namespace tov {

namespace od = json::od;

namespace {

constexpr std::string_view kLegacyPrefix = "結果";
constexpr std::string_view kDesktopPrefix = "desktop-";

// Decodes the raw text under `key` (absent: nothing) with `fn(root value)`.
template <class Fn>
Error decodeKey(od::parser& parser, const json::RawMap& root, std::string_view key, Fn&& fn) {
  auto it = root.find(key);
  if (it == root.end()) return Error();
  return json::parseText(parser, it->second, fn);
}

// Like decodeKey but for large values: parses in place when the raw text
// lies inside a padded buffer (it always does for document members).
template <class Fn>
Error decodeKeyInPlace(od::parser& parser, const json::RawMap& root, std::string_view key,
                       const std::vector<std::shared_ptr<const Bytes>>& buffers, Fn&& fn) {
  auto it = root.find(key);
  if (it == root.end()) return Error();
  return json::parseWithin(parser, it->second, buffers, fn);
}

Error decodeQueue(od::value& v, std::vector<Item>* out) {
  return json::forEachElement(v, [&](od::value& el) {
    Item item;
    TOV_RETURN_IF_ERROR(decode(el, &item));
    out->push_back(std::move(item));
    return Error();
  });
}

Error decodeStringVector(od::value& v, std::vector<std::string>* out) {
  return json::forEachElement(v, [&](od::value& el) {
    std::string s;
    TOV_RETURN_IF_ERROR(json::decode(el, &s));
    out->push_back(std::move(s));
    return Error();
  });
}

// The four members of a record the loader needs.
struct RecordHead {
  std::string url;
  std::string branch;
  std::string parseVersion;
};

// `validateRest`: the document has not been validated yet, so members that
// are not decoded are walked too.
Error decodeRecordHead(od::value& v, RecordHead* out, bool validateRest) {
  return json::forEachField(v, [&](std::string_view key, od::value& val) -> Error {
    if (key == "url") return json::decode(val, &out->url);
    if (key == "branch") return json::decode(val, &out->branch);
    if (key == "parseVersion") return json::decode(val, &out->parseVersion);
    if (key == "jpLines") {
      // Only the shape matters here: a list of texts (or null).
      return json::forEachElement(val, [&](od::value& line) -> Error {
        od::json_type t;
        if (auto e = line.type().get(t)) return json::parserError(e);
        if (t != od::json_type::string && t != od::json_type::null) return json::typeError("文字列", line);
        return validateRest ? json::validate(line) : Error();
      });
    }
    return validateRest ? json::validate(val) : Error();  // else skipped by the parser
  });
}

// What one pass over the records member finds.
struct RecordScan {
  std::vector<std::string_view> raws;
  std::vector<std::pair<std::string, std::string_view>> legacy;  // "url|branch" → raw
  std::vector<std::string> urls;  // canonical URL of each record
  Error firstProblem;  // the first record that does not decode or names a foreign URL
};

// Records are kept as raw texts. Each element ends where the next begins
// (less the comma and white space), so no record is scanned twice. In a
// validating scan a record that does not decode ends the scan with a type
// error, since the rest of it was not walked.
Error scanRecords(od::value& v, std::string_view arrayText, bool validateRest, RecordScan* scan) {
  std::vector<const char*> starts;
  TOV_RETURN_IF_ERROR(json::forEachElement(v, [&](od::value& el) -> Error {
    starts.push_back(el.raw_json_token().data());
    if (scan->firstProblem) return validateRest ? json::validate(el) : Error();
    RecordHead head;
    if (Error e = decodeRecordHead(el, &head, validateRest)) {
      if (validateRest) return e;
      scan->firstProblem = Error::msg("本文レコード（項目「records」）に壊れた記録があります");
    } else if (!normalizeURL(head.url)) {
      scan->firstProblem = Error::msg("本文レコード（項目「records」）に許可されないURLがあります");
    } else {
      scan->urls.push_back(canonicalURL(head.url));
      if (startsWith(head.branch, kLegacyPrefix) && !startsWith(head.parseVersion, kDesktopPrefix)) {
        scan->legacy.emplace_back(scan->urls.back() + "|" + head.branch, std::string_view(starts.back(), 0));
      }
    }
    return Error();
  }));
  auto isSpace = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  scan->raws.reserve(starts.size());
  for (size_t i = 0; i < starts.size(); ++i) {
    if (i + 1 == starts.size()) {
      // The last record ends where its brackets balance.
      std::string_view rest(starts[i], static_cast<size_t>(arrayText.data() + arrayText.size() - starts[i]));
      scan->raws.emplace_back(starts[i], json::valueLength(rest));
      break;
    }
    const char* end = starts[i + 1];
    while (end > starts[i] && isSpace(end[-1])) --end;
    --end;  // the comma
    while (end > starts[i] && isSpace(end[-1])) --end;
    scan->raws.emplace_back(starts[i], static_cast<size_t>(end - starts[i]));
  }
  // Legacy entries were noted by their start; give them their whole text.
  size_t next = 0;
  for (auto& [key, raw] : scan->legacy) {
    while (scan->raws[next].data() != raw.data()) ++next;
    raw = scan->raws[next];
  }
  return Error();
}

// Character rows decode as far as they can: a row that is not an object is
// an empty row and a `key` or `name` of the wrong type stays empty, so one bad
// row loses none of the rows after it. Only malformed JSON ends the list.
Error decodeCharacters(od::value& v, std::vector<std::pair<std::string, std::string>>* rows, bool validateRest) {
  return json::forEachElement(v, [&](od::value& el) -> Error {
    std::pair<std::string, std::string> row;
    od::json_type t;
    if (auto e = el.type().get(t)) return json::parserError(e);
    if (t == od::json_type::object) {
      TOV_RETURN_IF_ERROR(json::forEachField(el, [&](std::string_view key, od::value& val) -> Error {
        std::string* field = key == "key" ? &row.first : key == "name" ? &row.second : nullptr;
        if (!field) return validateRest ? json::validate(val) : Error();
        Error e = json::decode(val, field);
        return is(e, json::kJsonType) ? Error() : e;
      }));
    } else if (validateRest) {
      TOV_RETURN_IF_ERROR(json::validate(el));
    }
    rows->push_back(std::move(row));
    return Error();
  });
}

// The members the checks need, decoded.
struct DecodedDoc {
  bool queueBad = false;
  std::vector<Item> queue;
  bool completedBad = false;
  std::vector<std::string> completed;
  bool recordsBad = false;
  RecordScan records;
  std::vector<std::pair<std::string, std::string>> characters;
};

// One validating pass over the whole document that also decodes the members
// the loader needs. Any member of the wrong shape ends it with a kJsonType
// error: the caller then takes the slow path, which reports problems in the
// order of the checks.
Result<json::RawMap> fastPass(const Bytes& doc, DecodedDoc* d) {
  return json::parseRawObject(doc, [&](std::string_view key, od::value& v) -> Error {
    if (key == "queue") {
      d->queue.clear();
      return decodeQueue(v, &d->queue);
    }
    if (key == "completed") {
      d->completed.clear();
      return decodeStringVector(v, &d->completed);
    }
    if (key == "records") {
      d->records = RecordScan();  // a later duplicate member replaces an earlier one
      const char* start = v.raw_json_token().data();
      od::json_type t;
      if (auto e = v.type().get(t)) return json::parserError(e);
      if (t == od::json_type::null) return json::validate(v);
      if (t != od::json_type::array) return json::typeError("配列", v);
      // The array's extent is known only afterwards; scanRecords needs its
      // end for the last element, so measure it from the element starts.
      RecordScan scan;
      TOV_RETURN_IF_ERROR(scanRecords(v, std::string_view(start, doc.size() - (start - doc.data())),
                                      /*validateRest=*/true, &scan));
      d->records = std::move(scan);
      return Error();
    }
    if (key == "characters") {
      d->characters.clear();
      return decodeCharacters(v, &d->characters, /*validateRest=*/true);
    }
    return json::validate(v);
  });
}

// The same decoding from the member texts of an already validated root;
// shape problems are noted, not returned.
DecodedDoc decodeMembers(const json::RawMap& root, const std::vector<std::shared_ptr<const Bytes>>& buffers) {
  DecodedDoc d;
  od::parser parser;
  d.queueBad = !decodeKey(parser, root, "queue", [&](od::value& v) { return decodeQueue(v, &d.queue); }).ok();
  d.completedBad =
      !decodeKey(parser, root, "completed", [&](od::value& v) { return decodeStringVector(v, &d.completed); }).ok();
  d.recordsBad = !decodeKeyInPlace(parser, root, "records", buffers, [&](od::value& v) {
                    return scanRecords(v, root.find("records")->second, /*validateRest=*/false, &d.records);
                  }).ok();
  (void)decodeKey(parser, root, "characters",
                  [&](od::value& v) { return decodeCharacters(v, &d.characters, /*validateRest=*/false); });
  return d;
}

// Sets each entry's `name` from the owners member.
void nameEntries(od::parser& parser, const json::RawMap& root, Archive& arc) {
  forEachEntryName(
      parser, root, arc.Names,
      [&](std::string_view url) -> std::optional<size_t> {
        auto entry = arc.EntryIndex.find(std::string(url));
        if (entry == arc.EntryIndex.end()) return std::nullopt;
        return entry->second;
      },
      [&](size_t entry, std::string name) { arc.Entries[entry].name = std::move(name); });
}

// The checks and the building of the archive from decoded members.
Result<std::shared_ptr<Archive>> buildArchive(json::RawMap root, DecodedDoc d,
                                              std::vector<std::shared_ptr<const Bytes>> buffers);

}  // namespace

namespace {

Result<std::shared_ptr<Archive>> checkDocument(std::shared_ptr<const Bytes> doc) {
  DecodedDoc decoded;
  auto root = fastPass(*doc, &decoded);
  if (root.ok()) return buildArchive(std::move(root).value(), std::move(decoded), {std::move(doc)});
  if (!is(root.error(), json::kJsonType)) return errorf("JSON読み込み失敗: %w", {root.error()});
  auto validated = json::parseRawObject(*doc);
  if (!validated.ok()) return errorf("JSON読み込み失敗: %w", {validated.error()});
  return loadArchiveRoot(std::move(validated).value(), {std::move(doc)});
}

}  // namespace

void forEachEntryName(od::parser& parser, const json::RawMap& root,
                      const std::map<std::string, std::string, std::less<>>& names,
                      const std::function<std::optional<size_t>(std::string_view url)>& entryOf,
                      const std::function<void(size_t entry, std::string name)>& fn) {
  // The member is streamed once; owners of pages outside the queue are skipped.
  (void)decodeKey(parser, root, "eventOwners", [&](od::value& v) {
    return json::forEachField(v, [&](std::string_view url, od::value& keys) -> Error {
      std::optional<size_t> entry = entryOf(url);
      if (!entry) return Error();
      std::vector<std::string> found;
      (void)json::forEachElement(keys, [&](od::value& key) -> Error {
        std::string_view k;
        if (key.get_string().get(k)) return Error();
        auto name = names.find(k);
        if (name != names.end() && !name->second.empty()) found.push_back(name->second);
        return Error();
      });
      fn(*entry, joinStrings(found, "・"));
      return Error();
    });
  });
}

void namesOfCharacters(od::parser& parser, const json::RawMap& root,
                       std::map<std::string, std::string, std::less<>>* names, int* people) {
  std::vector<std::pair<std::string, std::string>> rows;
  (void)decodeKey(parser, root, "characters",
                  [&](od::value& v) { return decodeCharacters(v, &rows, /*validateRest=*/false); });
  *people = static_cast<int>(rows.size());
  names->clear();
  for (auto& [key, name] : rows) (*names)[key] = name;
}

Result<std::shared_ptr<Archive>> loadArchive(std::shared_ptr<const Bytes> doc) {
  auto arc = checkDocument(std::move(doc));
  // What a refused document had decoded so far is freed by now.
  if (!arc.ok()) releaseFreedMemory();
  return arc;
}

Result<std::shared_ptr<Archive>> loadArchiveRoot(json::RawMap root,
                                                 std::vector<std::shared_ptr<const Bytes>> buffers) {
  DecodedDoc decoded = decodeMembers(root, buffers);
  return buildArchive(std::move(root), std::move(decoded), std::move(buffers));
}

namespace {

Result<std::shared_ptr<Archive>> buildArchive(json::RawMap root, DecodedDoc d,
                                              std::vector<std::shared_ptr<const Bytes>> buffers) {
  auto arc = std::make_shared<Archive>();
  od::parser parser;
  if (!root.count("queue") || d.queueBad) return Error::msg("登録URLの一覧（項目「queue」）がないか、形が違います");
  if (d.completedBad) return Error::msg("収集済みURLの一覧（項目「completed」）の形が違います");
  if (d.recordsBad) return Error::msg("本文レコードの一覧（項目「records」）の形が違います");
  arc->Queue = std::move(d.queue);
  arc->Records = std::move(d.records.raws);
  std::vector<std::string> completed = std::move(d.completed);
  auto& characters = d.characters;
  auto& records = d.records;

  if (arc->Queue.size() > kMaxQueueItems || arc->Records.size() > kMaxRecords) {
    return Error::msg("検証範囲を超える登録件数です");
  }

  arc->People = static_cast<int>(characters.size());
  for (auto& [key, name] : characters) arc->Names[key] = name;

  arc->Entries.reserve(arc->Queue.size());
  arc->EntryIndex.reserve(arc->Queue.size());
  for (const Item& item : arc->Queue) {
    if (!normalizeURL(item.url)) return errorf("許可されないURL: %q", {item.url});
    std::string url = canonicalURL(item.url);
    if (arc->EntryIndex.count(url)) continue;
    arc->EntryIndex.emplace(url, arc->Entries.size());
    arc->Entries.push_back(Entry{url, collapseSpace(item.title), "", false});
  }
  arc->Completed.reserve(completed.size());
  for (const std::string& url : completed) {
    if (!normalizeURL(url)) return errorf("収集済みURLの一覧（項目「completed」）に使えないURLがあります: %q", {url});
    arc->Completed.insert(canonicalURL(url));
  }

  if (root.count("branchAudits")) {
    List<BranchAuditDelta> audits;
    Error e = decodeKey(parser, root, "branchAudits", [&](od::value& v) { return decode(v, &audits); });
    if (e) return errorf("分岐監査の一覧（項目「branchAudits」）を読めません: %w", {e});
    for (const auto& a : audits) {
      if (Error ve = validateBranchDelta(a)) return errorf("分岐監査の一覧（項目「branchAudits」）の記録が不正です: %w", {ve});
      if (!arc->Completed.count(canonicalURL(a.url))) return Error::msg("分岐監査の一覧（項目「branchAudits」）に未収集のページがあります");
    }
    arc->BranchAudits = std::move(audits.items());
  }
  if (root.count("textRechecks")) {
    List<TextRecheckAudit> audits;
    Error e = decodeKey(parser, root, "textRechecks", [&](od::value& v) { return decode(v, &audits); });
    if (e) return errorf("本文再確認の一覧（項目「textRechecks」）を読めません: %w", {e});
    for (const auto& a : audits) {
      if (validTextRecheck(a) || !arc->Completed.count(canonicalURL(a.url))) {
        return Error::msg("本文再確認の一覧（項目「textRechecks」）のURLまたは本文が不正です");
      }
    }
    arc->TextRechecks = std::move(audits.items());
  }

  if (records.firstProblem) return records.firstProblem;
  for (auto& [key, raw] : records.legacy) arc->LegacyByBranch.try_emplace(std::move(key), raw);
  arc->RecordURLs = std::move(records.urls);

  for (Entry& entry : arc->Entries) {
    entry.saved = arc->Completed.count(entry.url) > 0;
    arc->CompletedEntries += entry.saved;
  }
  nameEntries(parser, root, *arc);

  arc->Root = std::move(root);
  arc->buffers = std::move(buffers);
  return arc;
}

}  // namespace

}  // namespace tov
