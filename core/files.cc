// The parts of the file helpers that are the same on every system; the
// system calls live in files_posix.cc and files_windows.cc.
#include "core/files.h"

#include <limits>

namespace tov {

const ErrorKind kLockHeld{"lock held"};

Result<std::string> readFile(const std::string& path) {
  TOV_ASSIGN_OR_RETURN(Bytes b, readFileBytes(path));
  return std::string(b.view());
}

Error atomicFile(const std::string& path, std::string_view bytes) {
  TOV_ASSIGN_OR_RETURN(TempFile tmp, TempFile::create(folderOf(path)));
  TOV_RETURN_IF_ERROR(tmp.write(bytes));
  TOV_RETURN_IF_ERROR(tmp.sync());
  return tmp.commit(path);
}

Error TempFile::flush() {
  if (buffer_.empty()) return Error();
  Error err = writeThrough(buffer_);
  buffer_.clear();
  return err;
}

Error TempFile::write(std::string_view bytes) {
  // Pieces from the network are small; gather them into larger writes.
  constexpr size_t kChunk = 1 << 20;
  if (buffer_.capacity() < kChunk) buffer_.reserve(kChunk);
  if (buffer_.size() + bytes.size() > kChunk) TOV_RETURN_IF_ERROR(flush());
  if (bytes.size() >= kChunk) return writeThrough(bytes);
  buffer_.append(bytes);
  return Error();
}

int removeTempFiles(const std::string& folder) {
  return removeTempFilesOlderThan(folder, ".tov-", std::numeric_limits<std::int64_t>::max());
}

std::string joinPath(std::string_view folder, std::string_view name) {
  std::string out(folder);
  // The system's own separator (a backslash on Windows, where paths are shown
  // to the operator in that form).
  if (!out.empty() && kPathSeparators.find(out.back()) == std::string_view::npos) out += kPathSeparators.back();
  out += name;
  return out;
}

std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of(kPathSeparators);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

std::string baseName(std::string_view path) {
  size_t p = path.find_last_of("/\\");
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

}  // namespace tov
