// The rotating diagnostic log: diagnostics.jsonl (current) and
// diagnostics.previous.jsonl (the one before), one entry per line.
// Writing never fails the caller: an entry that cannot be written is dropped.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/json_read.h"
#include "core/json_writer.h"

namespace tov {

// One line of the log.
struct DiagnosticEntry {
  std::string at;
  std::string level;     // "info", "warning" or "error"
  std::string category;
  std::string message;   // omitted when empty
  std::string details;   // raw JSON; omitted when empty

  bool operator==(const DiagnosticEntry&) const = default;
};

void toJson(JsonWriter& w, const DiagnosticEntry& e);
Error decode(json::od::value& v, DiagnosticEntry* out);

// The level of a message: "error" when it contains "失敗", "安全停止" or
// "エラー", else "info".
std::string diagLevelFor(std::string_view message);

// THREAD-SAFETY: all methods may be called from any thread; the internal
// mutex (the server's diagMu) serialises the files. Callers may hold the
// server lock while writing (lock order: server lock before this one).
class DiagLog {
 public:
  // Rotation threshold: a current file larger than this is moved aside first.
  static constexpr long long kRotateBytes = 16 * 1024 * 1024;

  // An empty folder disables the log.
  explicit DiagLog(std::string folder) : folder_(std::move(folder)) {}

  // Appends one entry (rotating first when the current file is too large).
  void write(const DiagnosticEntry& entry);
  // An entry with `message` and the level derived from it, stamped now().
  void log(std::string_view category, std::string_view message);
  // An entry with `details` (raw JSON) and no message, stamped now().
  void detail(std::string_view category, std::string_view level, std::string details);

  // Every readable entry of the previous file, then of the current one, in
  // file order; lines that do not decode are skipped.
  std::vector<DiagnosticEntry> readAll();

  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  std::mutex mu_;
};

}  // namespace tov
