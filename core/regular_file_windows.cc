// Reading a small outside file on Windows: only a file on disk, never a
// folder, a pipe or a device, and never more than the limit.
#include "core/regular_file.h"

#include <windows.h>

#include <algorithm>

#include "core/error.h"
#include "core/files.h"
#include "core/wide_text.h"

namespace tov {

Result<std::string> readSmallRegularFile(const std::string& path, size_t limit) {
  const DWORD attrs = ::GetFileAttributesW(widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return winError("open", path, ::GetLastError());
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Error::msg(path + ": 通常のファイルではありません");
  // The reader retries briefly while another program holds the file.
  TOV_ASSIGN_OR_RETURN(FileReader file, FileReader::open(path));
  if (file.size() > limit) return Error::msg(path + ": ファイルが大きすぎます");
  std::string out;
  char buf[65536];
  while (out.size() <= limit) {
    TOV_ASSIGN_OR_RETURN(size_t n, file.readAt(out.size(), buf, std::min(sizeof buf, limit + 1 - out.size())));
    if (n == 0) return out;
    out.append(buf, n);
  }
  return Error::msg(path + ": ファイルが大きすぎます");
}

}  // namespace tov
