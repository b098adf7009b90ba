#include "archive/metadata_edit.h"

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "archive/audit_log.h"
#include "archive/delta_log.h"
#include "archive/load_archive.h"
#include "archive/store.h"
#include "core/files.h"
#include "core/text.h"
#include "core/urls.h"

namespace tov {

namespace {

// The overlay keys the loader reads. A change to any other overlay key
// leaves everything the loader derives from the document as it was.
bool loaderReads(std::string_view key) { return key == "queue" || key == "characters" || key == "eventOwners"; }

// True when `text` lies inside the bytes of `b`.
bool within(const Bytes& b, std::string_view text) {
  return !text.empty() && text.data() >= b.data() && text.data() + text.size() <= b.data() + b.size();
}

Error checkJSON(std::string_view text) {
  json::od::parser parser;
  Error e = json::parseText(parser, text, [](json::od::value& v) { return json::validate(v); });
  return e ? errorf("JSON読み込み失敗: %w", {e}) : Error();
}

// The value of `key` in `root`, the empty text when absent.
std::string_view valueOf(const json::RawMap& root, std::string_view key) {
  auto it = root.find(key);
  return it == root.end() ? std::string_view() : it->second;
}

// Moves `from` into `to` when `move`, else copies it.
template <class T>
void carry(T& to, T& from, bool move) {
  if (move) {
    to = std::move(from);
  } else {
    to = from;
  }
}

// What the loader derives from the members no overlay may replace: records,
// branch audits and text rechecks of the document.
void carryRecords(Archive& to, Archive& from, bool move) {
  carry(to.Records, from.Records, move);
  carry(to.RecordURLs, from.RecordURLs, move);
  carry(to.LegacyByBranch, from.LegacyByBranch, move);
  carry(to.BranchAudits, from.BranchAudits, move);
  carry(to.TextRechecks, from.TextRechecks, move);
  to.shareTextIndex(from);
}

// Everything but the root, the overlay and the buffers. A member added to
// Archive must be carried here too (the tests compare every member with a
// full reload).
void carryAll(Archive& to, Archive& from, bool move) {
  carryRecords(to, from, move);
  carry(to.SourceName, from.SourceName, move);
  carry(to.SourceSHA, from.SourceSHA, move);
  carry(to.Queue, from.Queue, move);
  carry(to.Completed, from.Completed, move);
  to.CompletedEntries = from.CompletedEntries;
  carry(to.Entries, from.Entries, move);
  carry(to.EntryIndex, from.EntryIndex, move);
  carry(to.DeltaRecords, from.DeltaRecords, move);
  carry(to.BranchRecords, from.BranchRecords, move);
  carry(to.AddedBranchAudits, from.AddedBranchAudits, move);
  carry(to.AddedTextRechecks, from.AddedTextRechecks, move);
  carry(to.Added, from.Added, move);
  carry(to.Names, from.Names, move);
  to.People = from.People;
}

// The archive before any log is replayed, without the members carryRecords
// takes over.
Result<std::shared_ptr<Archive>> reloadOverlaid(const Archive& old, const json::RawMap& overlay) {
  TOV_ASSIGN_OR_RETURN(json::RawMap root, combineMetadata(old.Root, overlay));
  // The loader's checks of the records, the branch audits and the text
  // rechecks read only their own members and `completed`, none of which an
  // overlay may replace: `old` passed them with the same texts. The loader
  // therefore runs on the root without those three members.
  json::RawMap reduced = root;
  reduced.erase("branchAudits");
  reduced.erase("textRechecks");
  if (auto it = reduced.find("records"); it != reduced.end()) it->second = "[]";
  TOV_ASSIGN_OR_RETURN(std::shared_ptr<Archive> arc, loadArchiveRoot(std::move(reduced), {}));
  arc->Root = std::move(root);
  arc->Overlay = overlay;
  return arc;
}

// What an edit that only appends to the queue and changes characters or
// owners does to the loader's results, worked out beside readers: the
// archive in place is then taken over with this applied, instead of loading
// the whole queue and replaying every observation again.
struct NamesPatch {
  std::vector<Item> appended;  // queue items after the old queue
  std::vector<Entry> entries;  // entries of appended URLs not queued before, named
  int64_t savedEntries = 0;    // how many of them are collected
  std::vector<std::pair<size_t, std::string>> renamed;  // old entries whose name changes
  std::map<std::string, std::string, std::less<>> names;
  int people = 0;
};

// The name a key gives its owners' entries (empty: none).
std::string_view contribution(const std::map<std::string, std::string, std::less<>>& names, std::string_view key) {
  auto it = names.find(key);
  return it == names.end() ? std::string_view() : std::string_view(it->second);
}

// False when the owners member, unchanged by the edit, surely names no new
// entry and lists no key whose name changed: then every entry keeps its
// name. The text is searched, not parsed: without a backslash in it every
// string is written as it reads, so a key or URL it lists appears in quotes.
bool ownersMayName(std::string_view owners, const std::map<std::string, std::string, std::less<>>& before,
                   const std::map<std::string, std::string, std::less<>>& after, const std::vector<Entry>& added) {
  if (owners.find('\\') != std::string_view::npos) return true;
  auto listed = [&](std::string_view text) {
    std::string quoted = "\"" + std::string(text) + "\"";
    return owners.find(quoted) != std::string_view::npos;
  };
  for (const Entry& e : added) {
    if (listed(e.url)) return true;
  }
  auto changed = [&](std::string_view key) {
    return contribution(before, key) != contribution(after, key) && listed(key);
  };
  for (const auto& [key, name] : before) {
    if (changed(key)) return true;
  }
  for (const auto& [key, name] : after) {
    if (changed(key)) return true;
  }
  return false;
}

// With the owners member spliced from the member the old archive named its
// entries from, only the spliced keys' lists differ: unless a key whose name
// changed is listed in the old member, only their entries and the new ones
// can take a new name, and they are named from their lists alone. False when
// that does not hold and the whole member must be read.
bool nameSpliced(const Archive& old, const StringListMember& owners,
                 const std::unordered_map<std::string, size_t>& added, NamesPatch& p) {
  std::string_view oldText = valueOf(old.Root, "eventOwners");
  std::shared_ptr<const StringListMember> parent = owners.parent();
  const StringListMember* before = parent && parent->standsFor(oldText) ? parent.get()
                                   : owners.standsFor(oldText)      ? &owners
                                                                    : nullptr;
  if (!before) return false;
  // The old text was written from decoded lists: a key it lists appears as
  // its JSON string (a match elsewhere only costs the full naming).
  std::string_view text = before->text();
  auto listed = [&](std::string_view key) {
    std::string quoted;
    appendJsonString(quoted, key);
    return contains(text, quoted);
  };
  auto changed = [&](std::string_view key) { return contribution(old.Names, key) != contribution(p.names, key); };
  for (const auto& [key, name] : old.Names) {
    if (changed(key) && listed(key)) return false;
  }
  for (const auto& [key, name] : p.names) {
    if (changed(key) && listed(key)) return false;
  }
  std::set<std::string> urls(owners.changedKeys().begin(), owners.changedKeys().end());
  for (const Entry& e : p.entries) urls.insert(e.url);
  for (const std::string& url : urls) {
    size_t entry;
    if (auto it = old.EntryIndex.find(url); it != old.EntryIndex.end()) {
      entry = it->second;
    } else if (auto a = added.find(url); a != added.end()) {
      entry = a->second;
    } else {
      continue;
    }
    std::vector<std::string> found;
    if (std::optional<List<std::string>> keys = owners.find(url)) {
      for (const std::string& key : *keys) {
        auto name = p.names.find(key);
        if (name != p.names.end() && !name->second.empty()) found.push_back(name->second);
      }
    }
    std::string name = joinStrings(found, "・");
    if (entry >= old.Entries.size()) {
      p.entries[entry - old.Entries.size()].name = std::move(name);
    } else if (name != old.Entries[entry].name) {
      p.renamed.emplace_back(entry, std::move(name));
    }
  }
  return true;
}

// The patch, or nothing when the loader must run on the whole document (the
// queue was changed otherwise than by appending, or an appended item would
// be refused: the loader then reports it).
// `ownersSpliced`: the owners member when the edit spliced it (else null).
std::optional<NamesPatch> namesPatch(const Archive& old, const json::RawMap& root,
                                     const StringListMember* ownersSpliced) {
  NamesPatch p;
  json::od::parser parser;
  auto queue = root.find("queue");
  if (queue == root.end()) return std::nullopt;
  if (queue->second != valueOf(old.Root, "queue")) {
    std::vector<Item> items;
    Error e = json::parseText(parser, queue->second, [&](json::od::value& v) {
      return json::forEachElement(v, [&](json::od::value& el) {
        items.emplace_back();
        return decode(el, &items.back());
      });
    });
    if (e || items.size() < old.Queue.size() || items.size() > kMaxQueueItems) return std::nullopt;
    for (size_t i = 0; i < old.Queue.size(); ++i) {
      if (items[i].title != old.Queue[i].title || items[i].url != old.Queue[i].url) return std::nullopt;
    }
    p.appended.assign(std::make_move_iterator(items.begin() + static_cast<ptrdiff_t>(old.Queue.size())),
                      std::make_move_iterator(items.end()));
  }
  std::unordered_map<std::string, size_t> added;  // URL → entry number of a new entry
  for (const Item& item : p.appended) {
    if (!normalizeURL(item.url)) return std::nullopt;
    std::string url = canonicalURL(item.url);
    if (old.EntryIndex.count(url) || added.count(url)) continue;
    added.emplace(url, old.Entries.size() + p.entries.size());
    bool saved = old.Completed.count(url) > 0;
    p.savedEntries += saved;
    p.entries.push_back(Entry{url, collapseSpace(item.title), "", saved});
  }
  namesOfCharacters(parser, root, &p.names, &p.people);
  std::string_view owners = valueOf(root, "eventOwners");
  if (owners == valueOf(old.Root, "eventOwners") && !ownersMayName(owners, old.Names, p.names, p.entries)) return p;
  if (ownersSpliced && nameSpliced(old, *ownersSpliced, added, p)) return p;
  // Every entry's name as the loader gives it: empty unless the owners list it.
  std::vector<std::string> named(old.Entries.size() + p.entries.size());
  forEachEntryName(
      parser, root, p.names,
      [&](std::string_view url) -> std::optional<size_t> {
        std::string key(url);
        if (auto it = old.EntryIndex.find(key); it != old.EntryIndex.end()) return it->second;
        if (auto it = added.find(key); it != added.end()) return it->second;
        return std::nullopt;
      },
      [&](size_t entry, std::string name) { named[entry] = std::move(name); });
  for (size_t i = 0; i < old.Entries.size(); ++i) {
    if (named[i] != old.Entries[i].name) p.renamed.emplace_back(i, std::move(named[i]));
  }
  for (size_t i = 0; i < p.entries.size(); ++i) p.entries[i].name = std::move(named[old.Entries.size() + i]);
  return p;
}

// Applies the patch to `arc`, which holds everything of the archive it was
// worked out on.
void applyNamesPatch(Archive& arc, NamesPatch& p) {
  arc.Queue.insert(arc.Queue.end(), std::make_move_iterator(p.appended.begin()),
                   std::make_move_iterator(p.appended.end()));
  for (Entry& e : p.entries) {
    arc.EntryIndex.emplace(e.url, arc.Entries.size());
    arc.Entries.push_back(std::move(e));
  }
  arc.CompletedEntries += p.savedEntries;
  for (auto& [i, name] : p.renamed) arc.Entries[i].name = std::move(name);
  arc.Names = std::move(p.names);
  arc.People = p.people;
}

}  // namespace

bool EditableRoot::holdsBaseText(std::string_view key) const {
  if (!base_) return false;
  auto mine = map_.find(key);
  auto theirs = base_->Root.find(key);
  return mine != map_.end() && theirs != base_->Root.end() && mine->second.data() == theirs->second.data() &&
         mine->second.size() == theirs->second.size();
}

void EditableRoot::set(std::string_view key, std::string json) {
  owned_.push_back(std::move(json));
  map_.insert_or_assign(std::string(key), std::string_view(owned_.back()));
}

Result<std::shared_ptr<const StringListMember>> EditableRoot::listMember(std::string_view key) const {
  if (holdsBaseText(key)) return base_->listMember(key);
  if (auto set = listMemberSet(key)) return set;
  return StringListMember::build(map_, key);
}

void EditableRoot::setListMember(std::string_view key, std::shared_ptr<const StringListMember> member) {
  map_.insert_or_assign(std::string(key), member->text());
  listMembers_.insert_or_assign(std::string(key), std::move(member));
}

std::shared_ptr<const StringListMember> EditableRoot::listMemberSet(std::string_view key) const {
  auto it = listMembers_.find(key);
  return it != listMembers_.end() && it->second->standsFor(valueOf(map_, key)) ? it->second : nullptr;
}

Error replayCurrent(const Archive& old, Archive& neu) {
  neu.SourceName = old.SourceName;
  neu.SourceSHA = old.SourceSHA;
  return replaySince(old, neu, ObservationMarks{});
}

ObservationMarks observationMarks(const Archive& arc) {
  return {arc.Added.size(), arc.AddedBranchAudits.size(), arc.AddedTextRechecks.size()};
}

Error replaySince(const Archive& old, Archive& neu, const ObservationMarks& from) {
  for (size_t i = from.added; i < old.Added.size(); ++i) {
    const Delta& d = old.Added[i];
    TOV_RETURN_IF_ERROR(applyDelta(neu, d.url, d.records, d.at));
  }
  for (size_t i = from.branchAudits; i < old.AddedBranchAudits.size(); ++i) {
    TOV_RETURN_IF_ERROR(applyBranchAuditDelta(&neu, old.AddedBranchAudits[i]));
  }
  for (size_t i = from.textRechecks; i < old.AddedTextRechecks.size(); ++i) {
    TOV_RETURN_IF_ERROR(applyTextRecheck(&neu, old.AddedTextRechecks[i]));
  }
  return Error();
}

void overlayFilePieces(const json::RawMap& overlay, const IndentedMemberFn& indentedOf,
                       const std::function<void(std::string_view piece)>& emit) {
  // What JsonWriter(indent) writes for the object of raw members, with the
  // indented texts given taken as they are.
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : overlay) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    appendJsonString(out, key);
    out += ": ";
    std::string_view indented = indentedOf ? indentedOf(key, value) : std::string_view();
    if (!indented.empty()) {
      emit(out);
      emit(indented);
      out.clear();
    } else if (value.empty()) {
      out += "null";
    } else {
      appendRawJson(out, value, /*indent=*/true, /*depth=*/1);
    }
  }
  out += overlay.empty() ? "}" : "\n}";
  emit(out);
}

std::string overlayFileText(const json::RawMap& overlay, const IndentedMemberFn& indentedOf) {
  std::string text;
  overlayFilePieces(overlay, indentedOf, [&](std::string_view piece) { text += piece; });
  return text;
}

namespace {

constexpr std::string_view kNoArchive = "先に原典JSONを取り込んでください";

// An edit made and checked against one archive, ready to be put in place.
struct PreparedEdit {
  json::RawMap overlay;
  // The new archive as far as it can be built beside readers: its root,
  // overlay and buffers, and when a key the loader reads changed, the
  // reloaded archive with the observations up to `replayed`.
  std::shared_ptr<Archive> neu;
  bool loaderInputChanged = false;
  // Set when the loader's inputs changed only in ways the archive in place
  // can take over with (see NamesPatch).
  std::optional<NamesPatch> names;
  ObservationMarks replayed;
  // The overlay file's new content, written and synced; it takes the
  // overlay file's name when the edit is put in place.
  std::optional<TempFile> overlayFile;
  // The overlay file it replaces, held open so that the rename under the
  // write lock does not free its storage (tens of megabytes once the overlay
  // holds the owners and sources): that happens after the lock.
  std::optional<FileReader> replacedFile;
};

// The overlay file's new content in a temporary file, written and flushed,
// and the overlay file it will replace, held open (see PreparedEdit).
struct WrittenOverlay {
  TempFile file;
  std::optional<FileReader> replaced;
};
Result<WrittenOverlay> writeOverlay(const std::string& folder, const std::string& active, const json::RawMap& overlay,
                                    const IndentedMemberFn& indentedOf) {
  TOV_ASSIGN_OR_RETURN(TempFile file, TempFile::create(folder));
  Error written;
  overlayFilePieces(overlay, indentedOf, [&](std::string_view piece) {
    if (!written) written = file.write(piece);
  });
  TOV_RETURN_IF_ERROR(written);
  std::optional<FileReader> replaced = holdUntilReplaced(activeFile(folder, active, ".metadata.json"));
  TOV_RETURN_IF_ERROR(file.sync());
  return WrittenOverlay{std::move(file), std::move(replaced)};
}

// Runs the edit on a copy of the root of `old` and builds what it can of the
// new archive. Nothing when no overlay key changed.
// REQUIRES: the server's lock held, for reading at least.
Result<std::optional<PreparedEdit>> prepareEdit(const std::string& folder, const std::string& active,
                                                const Archive& old, const MetadataEditFn& edit) {
  EditableRoot edited(old.Root, &old);
  TOV_RETURN_IF_ERROR(edit(edited));

  // The overlay keys whose value changed, copied into one buffer that the
  // new archive keeps alive.
  std::vector<std::pair<std::string, std::pair<size_t, size_t>>> changed;
  PreparedEdit p;
  auto buffer = std::make_shared<Bytes>();
  // Members the edit wrote by splicing: written from decoded lists, so valid
  // JSON, and kept in their own buffers.
  std::map<std::string, std::shared_ptr<const StringListMember>, std::less<>> spliced;
  for (const auto& [key, value] : edited.map()) {
    if (!isOverlayKey(key) || value == valueOf(old.Root, key)) continue;
    p.loaderInputChanged = p.loaderInputChanged || loaderReads(key);
    if (auto member = edited.listMemberSet(key)) {
      spliced.emplace(key, std::move(member));
      continue;
    }
    TOV_RETURN_IF_ERROR(checkJSON(value));
    changed.push_back({key, {buffer->size(), value.size()}});
    buffer->append(value.data(), value.size());
  }
  // Nothing changed: the rebuilt archive and the overlay file would be the
  // ones in place.
  if (changed.empty() && spliced.empty()) return std::optional<PreparedEdit>();
  p.overlay = old.Overlay;
  for (const auto& [key, span] : changed) {
    p.overlay.insert_or_assign(key, std::string_view(buffer->data() + span.first, span.second));
  }
  for (const auto& [key, member] : spliced) p.overlay.insert_or_assign(key, member->text());
  // The members the new archive takes over: the spliced ones, and the old
  // archive's where the text stays.
  std::map<std::string, std::shared_ptr<const StringListMember>, std::less<>> members;
  for (std::string_view key : {std::string_view("eventOwners"), std::string_view("sourceEvents")}) {
    auto it = spliced.find(key);
    std::shared_ptr<const StringListMember> member = it != spliced.end() ? it->second : old.builtListMember(key);
    auto stays = p.overlay.find(key);
    if (member && member->standsFor(stays != p.overlay.end() ? stays->second : valueOf(old.Root, key))) {
      members.emplace(key, std::move(member));
    }
  }
  auto indentedOf = [&](std::string_view key, std::string_view value) -> std::string_view {
    auto it = members.find(key);
    return it != members.end() && it->second->text() == value ? it->second->indented() : std::string_view();
  };
  // The file is written and flushed on a thread of its own, mostly waiting
  // for the disk, while the new archive is worked out.
  auto written = std::async(std::launch::async, [&] { return writeOverlay(folder, active, p.overlay, indentedOf); });

  if (p.loaderInputChanged) {
    TOV_ASSIGN_OR_RETURN(json::RawMap root, combineMetadata(old.Root, p.overlay));
    auto owners = spliced.find("eventOwners");
    p.names = namesPatch(old, root, owners == spliced.end() ? nullptr : owners->second.get());
  }
  if (p.loaderInputChanged && !p.names) {
    TOV_ASSIGN_OR_RETURN(p.neu, reloadOverlaid(old, p.overlay));
    TOV_RETURN_IF_ERROR(replayCurrent(old, *p.neu));
    p.replayed = observationMarks(old);
  } else {
    // Loading the same loader inputs again and replaying the same
    // observations gives the archive in place: only the root changes.
    TOV_ASSIGN_OR_RETURN(json::RawMap root, combineMetadata(old.Root, p.overlay));
    p.neu = std::make_shared<Archive>();
    p.neu->Root = std::move(root);
    p.neu->Overlay = p.overlay;
  }
  // Keep the buffers that the new root still points into.
  std::vector<std::shared_ptr<const Bytes>> candidates = old.buffers;
  candidates.push_back(std::move(buffer));
  for (const auto& [key, member] : spliced) candidates.push_back(member->buffer());
  for (auto& b : candidates) {
    for (const auto& [key, value] : p.neu->Root) {
      if (within(*b, value)) {
        p.neu->buffers.push_back(b);
        break;
      }
    }
  }
  for (const auto& [key, member] : members) p.neu->setListMember(key, member);
  TOV_ASSIGN_OR_RETURN(WrittenOverlay file, written.get());
  p.overlayFile.emplace(std::move(file.file));
  if (file.replaced) p.replacedFile.emplace(std::move(*file.replaced));
  return std::optional<PreparedEdit>(std::move(p));
}

// Replays what the archive in the slot observed since the edit was prepared
// on it, gives the overlay file its name, and only then moves the new
// archive in.
// `ownRefs`: references to the slot's archive the caller holds besides the
// slot itself.
// REQUIRES: the server's lock held for writing since the check that the
// slot still holds the archive the edit was prepared on.
Error commitEdit(ArchiveSlot slot, PreparedEdit p, long ownRefs) {
  Archive& old = *slot.arc;
  const bool reloaded = p.loaderInputChanged && !p.names;
  if (reloaded) TOV_RETURN_IF_ERROR(replaySince(old, *p.neu, p.replayed));
  // Nobody else holds the old archive (taking it needs the lock we hold), so
  // what the new one takes over is moved rather than copied, once nothing
  // can fail any more.
  const bool sole = slot.arc.use_count() == 1 + ownRefs;
  // Whoever held it last is done with it before we move anything out.
  std::atomic_thread_fence(std::memory_order_acquire);
  TOV_RETURN_IF_ERROR(p.overlayFile->commit(activeFile(slot.folder, slot.active, ".metadata.json")));

  if (reloaded) {
    carryRecords(*p.neu, old, sole);
  } else {
    carryAll(*p.neu, old, sole);
    if (p.names) applyNamesPatch(*p.neu, *p.names);
  }
  std::shared_ptr<Archive> previous = std::exchange(slot.arc, std::move(p.neu));
  // Freeing a large archive, or the replaced file's storage, takes a while;
  // the lock holder need not wait.
  if (!sole) previous.reset();
  if (previous || p.replacedFile) std::thread([gone = std::move(previous), file = std::move(p.replacedFile)] {}).detach();
  return Error();
}

}  // namespace

Error metadataEdit(ArchiveSlot slot, const MetadataEditFn& edit) {
  if (!slot.arc) return Error::msg(std::string(kNoArchive));
  TOV_ASSIGN_OR_RETURN(std::optional<PreparedEdit> prepared, prepareEdit(slot.folder, slot.active, *slot.arc, edit));
  if (!prepared) return Error();
  return commitEdit(slot, std::move(*prepared), 0);
}

Error metadataEditBesideReaders(ArchiveSlot slot, std::shared_mutex& mu, const MetadataEditFn& edit,
                                const std::function<void()>& afterPrepareForTest,
                                const std::function<Error()>& allowedLocked) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_lock readLock(mu);
    if (!slot.arc) return Error::msg(std::string(kNoArchive));
    std::shared_ptr<Archive> base = slot.arc;
    Result<std::optional<PreparedEdit>> prepared = prepareEdit(slot.folder, slot.active, *base, edit);
    readLock.unlock();
    if (!prepared.ok()) return prepared.error();
    if (!*prepared) return Error();
    if (afterPrepareForTest) afterPrepareForTest();
    std::unique_lock lock(mu);
    if (allowedLocked) TOV_RETURN_IF_ERROR(allowedLocked());
    // Replaced meanwhile (an import, another edit): made again on the
    // archive now in place.
    if (slot.arc != base) continue;
    return commitEdit(slot, std::move(**prepared), 1);
  }
  std::unique_lock lock(mu);
  if (allowedLocked) TOV_RETURN_IF_ERROR(allowedLocked());
  return metadataEdit(slot, edit);
}

}  // namespace tov
