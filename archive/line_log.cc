/*
 * Reads a whole log file and hands its lines to a callback in order, numbered from 1. A missing
 * file counts as an empty log.
 */
#include "archive/line_log.h"

#include <cstring>

#include "core/files.h"

namespace tov {

Error forEachLogLine(const std::string& path, const std::function<Error(int, const LogLine&)>& fn) {
  auto file = readFileBytes(path);
  if (!file.ok()) return isNotFound(file.error()) ? Error() : file.error();
  const Bytes& bytes = *file;
  const char* data = bytes.data();
  size_t size = bytes.size();
  size_t pos = 0;
  int number = 0;
  while (pos < size) {
    const void* nl = std::memchr(data + pos, '\n', size - pos);
    size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - data) : size;
    size_t length = end - pos;
    // The length test keeps an empty line from looking at the byte before it. "a\r\nb" yields "a"
    // and "b", and a carriage return on an unterminated last line stays.
    if (length > 0 && data[end - 1] == '\r' && nl) --length;
    if (length > kMaxLogLine) return Error::msg(path + ": 32 MiBを超える行があります");
    ++number;
    // The view points into the file buffer, so it is valid only during the call. The second value
    // is the room from the line's start to the end of the buffer's capacity.
    TOV_RETURN_IF_ERROR(fn(number, LogLine{std::string_view(data + pos, length), bytes.capacity() - pos}));
    pos = end + 1;
  }
  return Error();
}

}  // namespace tov
