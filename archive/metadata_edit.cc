#include "archive/metadata_edit.h"

#include <atomic>
#include <thread>

#include "archive/audit_log.h"
#include "archive/delta_log.h"
#include "archive/load_archive.h"
#include "archive/store.h"
#include "core/files.h"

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

}  // namespace

void EditableRoot::set(std::string_view key, std::string json) {
  owned_.push_back(std::move(json));
  map_.insert_or_assign(std::string(key), std::string_view(owned_.back()));
}

Error replayCurrent(const Archive& old, Archive& neu) {
  neu.SourceName = old.SourceName;
  neu.SourceSHA = old.SourceSHA;
  for (const Delta& d : old.Added) TOV_RETURN_IF_ERROR(applyDelta(neu, d.url, d.records, d.at));
  for (const BranchAuditDelta& a : old.AddedBranchAudits) TOV_RETURN_IF_ERROR(applyBranchAuditDelta(&neu, a));
  for (const TextRecheckAudit& a : old.AddedTextRechecks) TOV_RETURN_IF_ERROR(applyTextRecheck(&neu, a));
  return Error();
}

std::string overlayFileText(const json::RawMap& overlay) {
  JsonWriter w(/*indent=*/true);
  w.beginObject();
  for (const auto& [key, value] : overlay) w.key(key).raw(value);
  w.endObject();
  return w.take();
}

Error metadataEdit(ArchiveSlot slot, const MetadataEditFn& edit) {
  if (!slot.arc) return Error::msg("先に原典JSONを取り込んでください");
  Archive& old = *slot.arc;

  EditableRoot edited(old.Root);
  TOV_RETURN_IF_ERROR(edit(edited));

  // The overlay keys whose value changed, copied into one buffer that the
  // new archive keeps alive.
  std::vector<std::pair<std::string, std::pair<size_t, size_t>>> changed;
  bool loaderInputChanged = false;
  auto buffer = std::make_shared<Bytes>();
  for (const auto& [key, value] : edited.map()) {
    if (!isOverlayKey(key) || value == valueOf(old.Root, key)) continue;
    TOV_RETURN_IF_ERROR(checkJSON(value));
    changed.push_back({key, {buffer->size(), value.size()}});
    buffer->append(value.data(), value.size());
    loaderInputChanged = loaderInputChanged || loaderReads(key);
  }
  // Nothing changed: the rebuilt archive and the overlay file would be the
  // ones in place.
  if (changed.empty()) return Error();
  json::RawMap overlay = old.Overlay;
  for (const auto& [key, span] : changed) {
    overlay.insert_or_assign(key, std::string_view(buffer->data() + span.first, span.second));
  }

  // Nobody else holds the old archive (taking it needs the lock we hold), so
  // what the new one takes over is moved rather than copied, once nothing
  // can fail any more.
  const bool sole = slot.arc.use_count() == 1;
  // Whoever held it last is done with it before we move anything out.
  std::atomic_thread_fence(std::memory_order_acquire);
  std::shared_ptr<Archive> neu;
  if (loaderInputChanged) {
    TOV_ASSIGN_OR_RETURN(neu, reloadOverlaid(old, overlay));
    TOV_RETURN_IF_ERROR(replayCurrent(old, *neu));
  } else {
    // Loading the same loader inputs again and replaying the same
    // observations gives the archive in place: only the root changes.
    TOV_ASSIGN_OR_RETURN(json::RawMap root, combineMetadata(old.Root, overlay));
    neu = std::make_shared<Archive>();
    neu->Root = std::move(root);
    neu->Overlay = overlay;
  }
  // Keep the buffers that the new root still points into.
  std::vector<std::shared_ptr<const Bytes>> candidates = old.buffers;
  candidates.push_back(std::move(buffer));
  for (auto& b : candidates) {
    for (const auto& [key, value] : neu->Root) {
      if (within(*b, value)) {
        neu->buffers.push_back(b);
        break;
      }
    }
  }
  TOV_RETURN_IF_ERROR(atomicFile(activeFile(slot.folder, slot.active, ".metadata.json"), overlayFileText(overlay)));

  if (loaderInputChanged) {
    carryRecords(*neu, old, sole);
  } else {
    carryAll(*neu, old, sole);
  }
  std::shared_ptr<Archive> previous = std::exchange(slot.arc, std::move(neu));
  // Freeing a large archive takes a while; the lock holder need not wait.
  if (sole) std::thread([gone = std::move(previous)] {}).detach();
  return Error();
}

}  // namespace tov
