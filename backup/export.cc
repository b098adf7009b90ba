#include "backup/export.h"

#include <deque>
#include <mutex>
#include <unordered_set>

#include "core/clock.h"
#include "core/json_read.h"
#include "core/urls.h"

namespace tov {
namespace {

// Output is handed to the sink in pieces of about this size.
constexpr size_t kPiece = 4u << 20;

// Gathers the output and hands it to the sink piece by piece; after the
// first sink error nothing more is written.
class PieceWriter {
 public:
  explicit PieceWriter(const ExportSink& sink) : sink_(sink), flush_([this](std::string&) { return flush(); }) {
    out_.reserve(kPiece + (kPiece >> 2));
  }

  std::string& out() { return out_; }

  bool flush() {
    if (err_) return false;
    if (!out_.empty()) err_ = sink_(out_);
    out_.clear();
    return !err_;
  }
  bool flushIfFull() { return out_.size() < kPiece || flush(); }

  // `json` (valid JSON) re-indented at `depth`.
  bool raw(std::string_view json, int depth) {
    return appendRawJson(out_, json, /*indent=*/true, depth, kPiece, flush_) && flushIfFull();
  }

  const Error& error() const { return err_; }

 private:
  const ExportSink& sink_;
  JsonSink flush_;
  std::string out_;
  Error err_;
};

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// The `records` member when records were added: the document's records as
// they are, then the collected records, then the branch records.
bool writeRecords(PieceWriter& w, const ExportView& v) {
  w.out() += '[';
  bool first = true;
  auto element = [&](std::string_view json) {
    if (!first) w.out() += ',';
    first = false;
    newline(w.out(), 2);
    return w.raw(json, 2);
  };
  for (std::string_view raw : v.arc->Records) {
    if (!element(raw)) return false;
  }
  for (const auto* list : {&v.deltaRecords, &v.branchRecords}) {
    for (const Record& r : *list) {
      if (!element(recordJson(r))) return false;
    }
  }
  if (!first) newline(w.out(), 1);
  w.out() += ']';
  return true;
}

// The document's `completed` list followed by the URL of every collected
// page it does not hold yet (compared in canonical form).
std::string completedJson(const ExportView& v) {
  List<std::string> completed;
  if (json::readField(v.arc->Root, "completed", &completed)) completed.reset();
  std::unordered_set<std::string> seen;
  seen.reserve(completed.size() + v.addedURLs.size());
  for (const std::string& url : completed) seen.insert(canonicalURL(url));
  for (const std::string& url : v.addedURLs) {
    if (seen.insert(canonicalURL(url)).second) completed.push_back(url);
  }
  if (completed.isNull()) return "null";
  JsonWriter w;
  w.beginArray();
  for (const std::string& url : completed) w.string(url);
  w.endArray();
  return w.take();
}

template <class T>
std::string listJson(const std::vector<T>& document, const std::vector<T>& added) {
  JsonWriter w;
  w.beginArray();
  for (const auto* list : {&document, &added}) {
    for (const T& item : *list) toJson(w, item);
  }
  w.endArray();
  return w.take();
}

}  // namespace

ExportView exportView(std::shared_ptr<const Archive> arc) {
  ExportView v;
  if (!arc) return v;
  v.addedURLs.reserve(arc->Added.size());
  for (const Delta& d : arc->Added) v.addedURLs.push_back(d.url);
  v.deltaRecords = arc->DeltaRecords;
  v.branchRecords = arc->BranchRecords;
  v.addedBranchAudits = arc->AddedBranchAudits;
  v.addedTextRechecks = arc->AddedTextRechecks;
  v.exportedAt = now();
  v.arc = std::move(arc);
  return v;
}

ExportView exportViewLocked(std::shared_mutex& mu, const std::shared_ptr<Archive>& arc) {
  std::shared_lock lock(mu);
  return exportView(arc);
}

Error exportArchive(const ExportView& v, const ExportSink& sink) {
  if (!v.arc) return Error::msg("未取込");
  // The root with the members this export rewrites; `made` owns their texts.
  json::RawMap root = v.arc->Root;
  std::deque<std::string> made;
  auto replace = [&](std::string_view key, std::string json) {
    made.push_back(std::move(json));
    root.insert_or_assign(std::string(key), std::string_view(made.back()));
  };
  const bool recordsAdded = !v.deltaRecords.empty() || !v.branchRecords.empty();
  if (recordsAdded) {
    replace("completed", completedJson(v));
    replace("records", "[]");  // written by writeRecords
  }
  if (recordsAdded || !v.addedTextRechecks.empty()) {
    JsonWriter at;
    at.string(v.exportedAt);
    replace("exportedAt", at.take());
  }
  if (!v.addedBranchAudits.empty()) replace("branchAudits", listJson(v.arc->BranchAudits, v.addedBranchAudits));
  if (!v.addedTextRechecks.empty()) replace("textRechecks", listJson(v.arc->TextRechecks, v.addedTextRechecks));

  PieceWriter w(sink);
  w.out() += '{';
  bool first = true;
  for (const auto& [key, value] : root) {
    w.out() += first ? "" : ",";
    first = false;
    newline(w.out(), 1);
    appendJsonString(w.out(), key);
    w.out() += ": ";
    bool ok = recordsAdded && key == "records" ? writeRecords(w, v) : w.raw(value, 1);
    if (!ok) return w.error();
  }
  if (!first) newline(w.out(), 0);
  w.out() += '}';
  w.flush();
  return w.error();
}

Error exportArchive(const Archive* arc, const ExportSink& sink) {
  // The caller's archive outlives the export: a view that does not own it.
  return exportArchive(exportView(std::shared_ptr<const Archive>(std::shared_ptr<const Archive>(), arc)), sink);
}

Result<std::string> exportArchive(const Archive* arc) {
  std::string out;
  TOV_RETURN_IF_ERROR(exportArchive(arc, [&out](std::string_view piece) {
    out.append(piece);
    return Error();
  }));
  return out;
}

Error exportLocked(std::shared_mutex& mu, const std::shared_ptr<Archive>& arc, const ExportSink& sink) {
  return exportArchive(exportViewLocked(mu, arc), sink);
}

}  // namespace tov
