#include "diag/diag_log.h"

#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"

namespace tov {

namespace od = json::od;

namespace {

constexpr std::string_view kCurrentName = "diagnostics.jsonl";
constexpr std::string_view kPreviousName = "diagnostics.previous.jsonl";

// The writer copies raw details through without parsing them, so a broken
// text would corrupt the line; such an entry is dropped instead.
bool validJson(std::string_view text) {
  thread_local od::parser parser;
  return json::parseText(parser, text, [](od::value& v) { return json::validate(v); }).ok();
}

// Decodes every line of `bytes` that holds an entry; the parser reads each
// line in place, since the rest of the buffer stays readable behind it.
void appendEntries(od::parser& parser, const Bytes& bytes, std::vector<DiagnosticEntry>* out) {
  size_t start = 0;
  while (start < bytes.size()) {
    size_t nl = bytes.view().find('\n', start);
    size_t end = nl == std::string_view::npos ? bytes.size() : nl;
    if (end > start) {
      DiagnosticEntry e;
      Error err = json::parseDocument(parser, bytes.data() + start, end - start,
                                      bytes.capacity() - start,
                                      [&](od::value& v) { return decode(v, &e); });
      if (!err) out->push_back(std::move(e));
    }
    start = end + 1;
  }
}

}  // namespace

void toJson(JsonWriter& w, const DiagnosticEntry& e) {
  w.beginObject().field("at", e.at).field("level", e.level).field("category", e.category);
  if (!e.message.empty()) w.field("message", e.message);
  if (!e.details.empty()) w.key("details").raw(e.details);
  w.endObject();
}

Error decode(od::value& v, DiagnosticEntry* out) {
  return json::forEachField(v, [&](std::string_view key, od::value& val) -> Error {
    if (key == "at") return json::decode(val, &out->at);
    if (key == "level") return json::decode(val, &out->level);
    if (key == "category") return json::decode(val, &out->category);
    if (key == "message") return json::decode(val, &out->message);
    if (key == "details") {
      std::string_view r;
      TOV_RETURN_IF_ERROR(json::raw(val, &r));
      out->details.assign(r);
      return Error();
    }
    return json::validate(val);
  });
}

std::string diagLevelFor(std::string_view message) {
  if (contains(message, "失敗") || contains(message, "安全停止") || contains(message, "エラー")) {
    return "error";
  }
  return "info";
}

void DiagLog::write(const DiagnosticEntry& entry) {
  if (folder_.empty()) return;
  if (!entry.details.empty() && !validJson(entry.details)) return;
  JsonWriter w;
  toJson(w, entry);
  std::string line = w.take();
  line += '\n';

  const std::string current = joinPath(folder_, kCurrentName);
  std::lock_guard<std::mutex> lock(mu_);
  if (auto size = fileSize(current); size.ok() && *size > static_cast<std::uint64_t>(kRotateBytes)) {
    const std::string previous = joinPath(folder_, kPreviousName);
    (void)removeFile(previous);
    (void)renameReplacing(current, previous);
  }
  // The log is advisory: a lost line must never fail the operation that
  // wrote it, and no sync keeps it cheap on every history append.
  (void)appendLine(current, line, /*sync=*/false);
}

void DiagLog::log(std::string_view category, std::string_view message) {
  write(DiagnosticEntry{now(), diagLevelFor(message), std::string(category), std::string(message), ""});
}

void DiagLog::detail(std::string_view category, std::string_view level, std::string details) {
  write(DiagnosticEntry{now(), std::string(level), std::string(category), "", std::move(details)});
}

std::vector<DiagnosticEntry> DiagLog::readAll() {
  std::vector<DiagnosticEntry> out;
  if (folder_.empty()) return out;
  od::parser parser;
  std::lock_guard<std::mutex> lock(mu_);
  for (std::string_view name : {kPreviousName, kCurrentName}) {
    auto bytes = readFileBytes(joinPath(folder_, name));
    if (bytes.ok()) appendEntries(parser, *bytes, &out);
  }
  return out;
}

}  // namespace tov
