// Reading the append-only line logs beside the archive.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"

namespace tov {

// Longest line a log may hold.
inline constexpr size_t kMaxLogLine = 32u << 20;

// One line as handed to the reader: its text, plus how far the buffer stays
// readable from its start (for parsing in place).
struct LogLine {
  std::string_view text;
  size_t capacity;
};

// Calls fn(lineNumber, line) for every line of the file at `path` (numbered
// from 1). A line ends at "\n"; a "\r" before it is dropped; a last line
// without "\n" counts. A missing file has no lines. A line over kMaxLogLine
// ends the read with an error; so does the first error fn returns.
Error forEachLogLine(const std::string& path, const std::function<Error(int, const LogLine&)>& fn);

}  // namespace tov
