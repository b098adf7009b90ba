// The file helpers on Linux and other POSIX systems.
#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace tov {
namespace {

// Closes a descriptor once.
struct Fd {
  // A failed open also yields -1, so such an Fd closes nothing.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor to the caller, who must now close it. The -1 keeps the destructor from
  // closing the number again, when it may already belong to another open file.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

Error writeAll(int fd, std::string_view bytes, const std::string& path) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // A write may take fewer bytes than asked, so p and left advance by n and the loop goes on.
    // With a 10-byte file size limit and 2 bytes already present, a 101-byte line gets 8 bytes in
    // first, and the next call reports the error.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", path, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Error();
}

}  // namespace

void internal::BytesFree::operator()(char* p) const {
  // A nonzero mappedLength marks memory from mapFile; zero marks heap memory, which must go back
  // through free.
  if (mappedLength) {
    ::munmap(p, mappedLength);
  } else {
    std::free(p);
  }
}

Bytes Bytes::mapFile(std::intptr_t handle, size_t size) {
  const int fd = static_cast<int>(handle);
  long page = ::sysconf(_SC_PAGESIZE);
  // Rounds up to whole pages: with 4096-byte pages a sum of 5000 gives 9095 / 4096 = 2 pages, so
  // 8192 bytes.
  size_t length = (size + kJsonPadding + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) *
                  static_cast<size_t>(page);
  // Reserve zeroed memory for the file plus the padding, then map the file
  // over its start: the tail of the last file page and the pages after it
  // read as zeros.
  void* base = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return Bytes();
  // MAP_FIXED swaps the first reserved pages for the file's own. An empty file skips this, since
  // mmap refuses a length of zero, and keeps just the zeroed pages.
  if (size > 0 && ::mmap(base, size, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd, 0) == MAP_FAILED) {
    ::munmap(base, length);
    return Bytes();
  }
  Bytes out;
  // The deleter gets the full reserved length, not the file size, so that munmap also gives back
  // the padding pages.
  out.data_ = std::unique_ptr<char, Free>(static_cast<char*>(base), Free{length});
  out.size_ = size;
  out.cap_ = size;
  return out;
}

void Bytes::dropFilePages() const {
  size_t length = data_.get_deleter().mappedLength;
  // The mapping is read-only, so no changes can be lost: file pages are read from the file again
  // on next use, and padding pages come back as zeros.
  if (length) (void)::madvise(data_.get(), length, MADV_DONTNEED);
}

Result<Bytes> readFileBytes(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return errnoError("open", path, errno);
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return errnoError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return Error::msg("read " + path + ": is a directory");
  // Large regular files are mapped rather than copied into fresh memory.
  if (S_ISREG(st.st_mode) && st.st_size >= (1 << 20)) {
    Bytes mapped = Bytes::mapFile(f.fd, static_cast<size_t>(st.st_size));
    // A failed mapping comes back as an empty Bytes, whose size cannot match here, so control
    // falls through to the read loop.
    if (mapped.size() == static_cast<size_t>(st.st_size)) return mapped;
  }
  Bytes out;
  out.reserve(static_cast<size_t>(st.st_size) + 1);
  // Reads until end of file instead of trusting st_size, which is out of date if the file grows
  // and says nothing about the length of a pipe.
  while (true) {
    char* dst = out.grow(1 << 20);
    ssize_t n = ::read(f.fd, dst, 1 << 20);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("read", path, errno);
    }
    if (n == 0) break;
    out.commit(static_cast<size_t>(n));
  }
  return out;
}

Error makeDirs(const std::string& path) {
  if (path.empty()) return Error();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::msg("mkdir " + path + ": not a directory");
  }
  std::string parent = folderOf(path);
  // Parents are made first, by recursion that ends at an existing folder, at "." or "/", or where
  // folderOf returns its own argument.
  if (parent != path && parent != "." && parent != "/") TOV_RETURN_IF_ERROR(makeDirs(parent));
  // EEXIST counts as success because another process may create the folder between the stat above
  // and this call.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errnoError("mkdir", path, errno);
  return Error();
}

Result<TempFile> TempFile::create(const std::string& folder, std::string_view prefix) {
  TOV_RETURN_IF_ERROR(makeDirs(folder));
  std::string tmpl = joinPath(folder, std::string(prefix) + "XXXXXX.tmp");
  // The 4 is the length of ".tmp", which follows the six X characters. They are overwritten in
  // place, so tmpl then holds the real file name.
  int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
  if (fd < 0) return errnoError("open", tmpl, errno);
  if (::fchmod(fd, 0600) != 0) {
    // The error is built before the cleanup, because close and unlink may overwrite errno.
    Error err = errnoError("chmod", tmpl, errno);
    ::close(fd);
    ::unlink(tmpl.c_str());
    return err;
  }
  return TempFile(std::move(tmpl), fd);
}

TempFile::TempFile(TempFile&& o) noexcept
    : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)), buffer_(std::move(o.buffer_)) {
  // A moved-from string has no guaranteed content. Clearing it keeps the destructor of o from
  // unlinking the file that now belongs to the new object.
  o.path_.clear();
}

// A path still set means the file was not committed, so it is removed. This is how early error
// returns leave no temporary behind.
TempFile::~TempFile() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
  if (!path_.empty()) ::unlink(path_.c_str());
}

Error TempFile::writeThrough(std::string_view bytes) { return writeAll(static_cast<int>(fd_), bytes, path_); }

Error TempFile::sync() {
  // Buffered bytes must reach the descriptor first, or fsync would not cover them.
  TOV_RETURN_IF_ERROR(flush());
  if (::fsync(static_cast<int>(fd_)) != 0) return errnoError("sync", path_, errno);
  return Error();
}

// Does not call flush() itself, so sync() or flush() must come first. On failure path_ stays set
// and the destructor removes the temporary.
Error TempFile::commit(const std::string& path) {
  // fd_ becomes -1 before the result is known, so even a failed close is not repeated by the
  // destructor.
  if (::close(static_cast<int>(std::exchange(fd_, -1))) != 0) return errnoError("close", path_, errno);
  if (::rename(path_.c_str(), path.c_str()) != 0) return errnoError("rename " + path_, path, errno);
  path_.clear();
  return Error();
}

Error TempFile::commitNew(const std::string& path) {
  if (::close(static_cast<int>(std::exchange(fd_, -1))) != 0) return errnoError("close", path_, errno);
  // RENAME_NOREPLACE makes the check for a taken name and the rename one step. A separate
  // existence test would let another process take the name in between.
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    return errnoError("rename", path, errno);
  }
  path_.clear();
  return Error();
}

int removeTempFilesOlderThan(const std::string& folder, std::string_view prefix, std::int64_t modifiedBefore) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  int removed = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    // The length test keeps prefix and suffix from sharing characters: with the prefix ".tov-", a
    // name needs at least 5 + 4 = 9.
    if (name.size() < prefix.size() + 4 || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - 4) != ".tmp") {
      continue;
    }
    std::string path = joinPath(folder, name);
    struct stat st;
    // lstat does not follow symbolic links, so a link fails the regular-file test and stays. A
    // file modified exactly at modifiedBefore stays too.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime < modifiedBefore &&
        ::unlink(path.c_str()) == 0) {
      ++removed;
    }
  }
  ::closedir(dir);
  return removed;
}

Error appendLine(const std::string& path, std::string_view line, bool sync) {
  Fd f{::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)};
  if (f.fd < 0) return errnoError("open", path, errno);
  struct stat st;
  // The size before the write is the point to cut back to; -1 turns the cutting back off. Other
  // writers must not append meanwhile, as their lines would be cut as well.
  const off_t before = ::fstat(f.fd, &st) == 0 ? st.st_size : -1;
  Error err = writeAll(f.fd, line, path);
  if (!err && sync && ::fsync(f.fd) != 0) err = errnoError("sync", path, errno);
  // A failed append takes back what it wrote: a torn line would make the
  // whole log unreadable, and the caller does not apply what failed to save.
  if (err && before >= 0 && ::ftruncate(f.fd, before) == 0 && sync) ::fsync(f.fd);
  // Closed by hand so that a close error can be reported; an earlier write or sync error takes
  // precedence.
  int closeResult = ::close(f.release());
  if (err) return err;
  if (closeResult != 0) return errnoError("close", path, errno);
  return Error();
}

std::optional<FileReader> holdUntilReplaced(const std::string& path) {
  auto file = FileReader::open(path);
  if (!file.ok()) return std::nullopt;
  // An open descriptor keeps the old content readable after a rename puts another file under the
  // name.
  return std::move(file).value();
}

Result<FileReader> FileReader::open(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return errnoError("open", path, errno);
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return errnoError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return Error::msg("read " + path + ": is a directory");
  // Ownership moves only after every check has passed; the earlier returns leave closing to Fd.
  // Size and time are those at opening.
  return FileReader(f.release(), static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec);
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
}

Result<size_t> FileReader::readAt(std::uint64_t offset, char* dst, size_t n) const {
  for (;;) {
    // pread leaves the descriptor's own position alone, so reads do not disturb one another. The
    // count may be below n, and is 0 at the end of the file.
    ssize_t got = ::pread(static_cast<int>(fd_), dst, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return errnoError("read", "", errno);
  }
}

Result<LifetimeLock> LifetimeLock::take(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
  if (f.fd < 0) return errnoError("open", path, errno);
  // The lock belongs to this opening of the file, so a second take in the same process is refused
  // too. An interrupted call is tried again.
  while (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Error::of(kLockHeld, path + ": 別のプロセスが使用中です");
    return errnoError("lock", path, errno);
  }
  return LifetimeLock(f.release(), path);
}

LifetimeLock::~LifetimeLock() {
  // Closing releases the lock. The file stays, because removing it could let two processes hold
  // locks on different files of the same name.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Error LifetimeLock::note(std::string_view text) {
  const int fd = static_cast<int>(handle_);
  if (::ftruncate(fd, 0) != 0) return errnoError("truncate", path_, errno);
  // Truncating and writing are separate steps, so a reader may briefly see an empty or partial
  // note.
  for (size_t at = 0; at < text.size();) {
    ssize_t n = ::pwrite(fd, text.data() + at, text.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError("write", path_, errno);
    at += static_cast<size_t>(n);
  }
  return Error();
}

Error linkNew(const std::string& existing, const std::string& path) {
  // link fails when the new name exists, so nothing is replaced; on success both names share one
  // file.
  if (::link(existing.c_str(), path.c_str()) != 0) return errnoError("link", path, errno);
  return Error();
}

Error renameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errnoError("rename " + from, to, errno);
  return Error();
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return errnoError("remove", path, errno);
  return Error();
}

Result<std::uint64_t> fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errnoError("stat", path, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

std::string systemTempDir() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = env ? env : "";
  // A relative TMPDIR is ignored, since it would depend on the working directory. Otherwise
  // trailing slashes go, but "/" itself stays.
  if (dir.empty() || dir.front() != '/') return "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

Result<std::string> makeUniqueFolder(const std::string& parent, std::string_view prefix) {
  std::string folder = joinPath(parent, std::string(prefix) + "XXXXXX");
  // Fills in the X characters in place and creates the folder for its owner only. The parent must
  // already exist.
  if (::mkdtemp(folder.data()) == nullptr) return errnoError("mkdirtemp", folder, errno);
  return folder;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  // Anything that is not a folder counts, pipes and devices included; links are followed.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace tov
