// File helpers: whole-file reads, the atomic whole-file write, line appends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/bytes.h"
#include "core/error.h"
#include "core/result.h"

namespace tov {

// The whole file; a missing file gives an error of kind kNotFound.
Result<std::string> readFile(const std::string& path);
// The whole file into a padded buffer for the JSON parser.
Result<Bytes> readFileBytes(const std::string& path);

// Replaces the file at `path` with `bytes` so that readers see either the old
// or the new content: a ".tov-*.tmp" file in the same folder (mode 0600),
// synced, then renamed over `path`. Missing folders are created with 0700.
Error atomicFile(const std::string& path, std::string_view bytes);

// A ".tov-*.tmp" file (0600) filled piece by piece, for bytes that arrive over
// time; it is removed on destruction unless committed. Not thread-safe.
class TempFile {
 public:
  // `prefix` replaces ".tov-" in the name.
  static Result<TempFile> create(const std::string& folder, std::string_view prefix = ".tov-");
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  Error write(std::string_view bytes);
  // Hands what is buffered to the file, so readers of path() see every byte.
  Error flush();
  // flush(), then flushes the file to stable storage.
  Error sync();
  // Renames the synced file over `path`; on failure the file is removed.
  Error commit(const std::string& path);
  // Renames the synced file to `path` only when nothing has that name, even
  // against a racing writer: a taken name is an error of kind kAlreadyExists
  // (and the file is removed).
  Error commitNew(const std::string& path);
  const std::string& path() const { return path_; }

 private:
  TempFile(std::string path, std::intptr_t fd) : path_(std::move(path)), fd_(fd) {}
  Error writeThrough(std::string_view bytes);
  std::string path_;
  std::intptr_t fd_ = -1;  // a descriptor; on Windows a file handle
  std::string buffer_;
};

// A file opened for reading at any offset; several threads may read it at
// once. Closed when destroyed. The open file stays readable after its name
// is removed or replaced.
class FileReader {
 public:
  // A missing file is of kind kNotFound, a refused one of kPermissionDenied;
  // a folder is an error of its own.
  static Result<FileReader> open(const std::string& path);
  FileReader(FileReader&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_), modified_(o.modified_) {}
  FileReader& operator=(FileReader&&) = delete;
  ~FileReader();

  std::uint64_t size() const { return size_; }
  // The last modification, in whole seconds since 1970 (UTC).
  std::int64_t modifiedSeconds() const { return modified_; }
  // Up to `n` bytes at `offset` into `dst`; 0 at the end of the file.
  Result<size_t> readAt(std::uint64_t offset, char* dst, size_t n) const;

 private:
  FileReader(std::intptr_t fd, std::uint64_t size, std::int64_t modified)
      : fd_(fd), size_(size), modified_(modified) {}
  std::intptr_t fd_ = -1;  // a descriptor; on Windows a file handle
  std::uint64_t size_ = 0;
  std::int64_t modified_ = 0;
};

// Keeps the file at `path` open, when there is one, until the result is
// destroyed: a rename that replaces the file then only drops its name, and
// its storage is freed when the result goes, away from whatever the rename
// was made under. Nothing where a file held open cannot be replaced.
std::optional<FileReader> holdUntilReplaced(const std::string& path);

// A file locked by this process for the rest of its life: the lock of one
// studio on its data folder. The system lets the lock go when the process
// ends, however it ends, so a lock file a killed process left is taken over.
// Other processes may still read the file; it holds the holder's note.
class LifetimeLock {
 public:
  // Locks `path` (created with mode 0600 when missing). Fails with the kind
  // kLockHeld while another process holds the lock.
  static Result<LifetimeLock> take(const std::string& path);
  LifetimeLock(LifetimeLock&& o) noexcept : handle_(std::exchange(o.handle_, -1)), path_(std::move(o.path_)) {}
  LifetimeLock& operator=(LifetimeLock&&) = delete;
  // Releases the lock (the process ending does the same).
  ~LifetimeLock();
  // Replaces the file's content with `text`, through the locked file.
  Error note(std::string_view text);

 private:
  LifetimeLock(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_ = -1;  // a descriptor; on Windows a file handle
  std::string path_;
};
extern const ErrorKind kLockHeld;

// Gives the file `existing` the second name `path` without replacing
// anything: a taken name is an error of kind kAlreadyExists.
Error linkNew(const std::string& existing, const std::string& path);
// Renames `from` to `to`, replacing a file of that name in one step.
Error renameReplacing(const std::string& from, const std::string& to);
// Removes the file; a missing one is an error of kind kNotFound.
Error removeFile(const std::string& path);
// The size of the file in bytes.
Result<std::uint64_t> fileSize(const std::string& path);

// The system's folder for temporary files (TMPDIR when absolute, else /tmp;
// on Windows the user's temporary folder), without a trailing separator.
std::string systemTempDir();
// Creates a new folder `prefix` + a random suffix inside `parent` (0700) and
// returns its path.
Result<std::string> makeUniqueFolder(const std::string& parent, std::string_view prefix);

// Removes the ".tov-*.tmp" files directly inside `folder`: what writes cut
// short by the end of the process left behind. Returns how many went.
int removeTempFiles(const std::string& folder);
// Removes the regular files directly inside `folder` whose names are
// `prefix`, any characters and ".tmp", last modified before `modifiedBefore`
// (seconds since 1970, UTC). Returns how many went.
int removeTempFilesOlderThan(const std::string& folder, std::string_view prefix, std::int64_t modifiedBefore);

// Creates `path` and missing parents with mode 0700.
Error makeDirs(const std::string& path);

// Appends `line` (which must end in "\n") in one write, creating the file with
// mode 0600; with `sync`, flushes to stable storage before closing. Returns the
// first error of write and sync, else the close error.
Error appendLine(const std::string& path, std::string_view line, bool sync);

// The characters that separate folders in a path.
#ifdef _WIN32
inline constexpr std::string_view kPathSeparators = "/\\";
#else
inline constexpr std::string_view kPathSeparators = "/";
#endif

// The folder part of `path` ("." when there is none).
std::string folderOf(const std::string& path);

// "folder/name" with one separator (a backslash on Windows).
std::string joinPath(std::string_view folder, std::string_view name);
// The last element of a path (after the last "/" or "\").
std::string baseName(std::string_view path);

bool fileExists(const std::string& path);
bool isRegularFile(const std::string& path);

}  // namespace tov
