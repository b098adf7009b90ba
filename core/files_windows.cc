// The file helpers on Windows. Paths are UTF-8 here and UTF-16 at the
// system calls. Another program may hold a file open for a moment (a virus
// scanner, a second reader); opening and replacing such a file is retried
// briefly instead of failing at once, and a file is never left half-written.
#include "core/files.h"

#include <windows.h>

#include <chrono>
#include <random>
#include <thread>
#include <utility>

#include "core/wide_text.h"

namespace tov {
namespace {

// How long a file held open elsewhere is waited for.
constexpr int kBusyAttempts = 40;
constexpr auto kBusyPause = std::chrono::milliseconds(25);

// Every sharing mode: our readers never stop another program (or ourselves)
// from writing, renaming or removing the file.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool isBusy(DWORD code, bool accessDeniedToo) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
         (accessDeniedToo && code == ERROR_ACCESS_DENIED);
}

// Runs `attempt` (a system call returning success) until it succeeds or
// fails for another reason than a file held elsewhere; the last error code
// stays set for the caller.
template <class F>
bool retryWhileBusy(F attempt, bool accessDeniedToo) {
  for (int i = 0;; ++i) {
    if (attempt()) return true;
    DWORD code = ::GetLastError();
    if (i + 1 >= kBusyAttempts || !isBusy(code, accessDeniedToo)) {
      ::SetLastError(code);
      return false;
    }
    std::this_thread::sleep_for(kBusyPause);
  }
}

HANDLE openFile(const std::string& path, DWORD access, DWORD disposition) {
  const std::wstring wpath = widen(path);
  HANDLE h = INVALID_HANDLE_VALUE;
  retryWhileBusy(
      [&] {
        h = ::CreateFileW(wpath.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        return h != INVALID_HANDLE_VALUE;
      },
      false);
  return h;
}

// Closes a handle once.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  HANDLE release() { return std::exchange(h, INVALID_HANDLE_VALUE); }
};

Error writeAll(HANDLE h, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) return winError("write", path, ::GetLastError());
    bytes.remove_prefix(written);
  }
  return Error();
}

// File times count 100-nanosecond steps from 1601.
std::int64_t unixSeconds(const FILETIME& t) {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return static_cast<std::int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

DWORD attributesOf(const std::string& path) { return ::GetFileAttributesW(widen(path).c_str()); }

bool isFolder(DWORD attrs) { return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY); }

// An existing file opened for reading; a folder is an error of its own.
Result<HANDLE> openForReading(const std::string& path) {
  HANDLE h = openFile(path, GENERIC_READ, OPEN_EXISTING);
  if (h != INVALID_HANDLE_VALUE) return h;
  DWORD code = ::GetLastError();
  if (isFolder(attributesOf(path))) return Error::msg("read " + path + ": is a directory");
  return winError("open", path, code);
}

size_t pageSize() {
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return info.dwPageSize;
}

std::string randomSuffix() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 gen(std::random_device{}() ^
                                   static_cast<uint64_t>(::GetCurrentThreadId()) << 32 ^ ::GetTickCount64());
  std::string out(6, 'x');
  for (char& c : out) c = kLetters[gen() % (sizeof kLetters - 1)];
  return out;
}

}  // namespace

void internal::BytesFree::operator()(char* p) const {
  if (mappedLength) {
    ::UnmapViewOfFile(p);
  } else {
    std::free(p);
  }
}

Bytes Bytes::mapFile(std::intptr_t handle, size_t size) {
  // A view ends at the end of the file's last page, which reads as zeros
  // beyond the file: the parser's padding fits only when that tail is long
  // enough. Otherwise the caller reads the file into memory instead.
  const size_t page = pageSize();
  const size_t tail = size % page == 0 ? 0 : page - size % page;
  if (size == 0 || tail < kJsonPadding) return Bytes();
  HANDLE mapping = ::CreateFileMappingW(reinterpret_cast<HANDLE>(handle), nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!mapping) return Bytes();
  void* base = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  ::CloseHandle(mapping);  // the view keeps the mapping alive
  if (!base) return Bytes();
  Bytes out;
  out.data_ = std::unique_ptr<char, Free>(static_cast<char*>(base), Free{size + tail});
  out.size_ = size;
  out.cap_ = size;
  return out;
}

void Bytes::dropFilePages() const {
  // Unlocking pages that are not locked takes them out of the working set,
  // which is what is wanted here; the call then reports an error.
  size_t length = data_.get_deleter().mappedLength;
  if (length) (void)::VirtualUnlock(data_.get(), length);
}

Result<Bytes> readFileBytes(const std::string& path) {
  Handle f;
  TOV_ASSIGN_OR_RETURN(f.h, openForReading(path));
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(f.h, &size)) return winError("stat", path, ::GetLastError());
  // Large files are mapped rather than copied into fresh memory.
  if (size.QuadPart >= (1 << 20)) {
    Bytes mapped = Bytes::mapFile(reinterpret_cast<std::intptr_t>(f.h), static_cast<size_t>(size.QuadPart));
    if (mapped.size() == static_cast<size_t>(size.QuadPart)) return mapped;
  }
  Bytes out;
  out.reserve(static_cast<size_t>(size.QuadPart) + 1);
  while (true) {
    char* dst = out.grow(1 << 20);
    DWORD n = 0;
    if (!::ReadFile(f.h, dst, 1 << 20, &n, nullptr)) return winError("read", path, ::GetLastError());
    if (n == 0) break;
    out.commit(n);
  }
  return out;
}

Error makeDirs(const std::string& path) {
  if (path.empty()) return Error();
  DWORD attrs = attributesOf(path);
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Error();
    return Error::msg("mkdir " + path + ": not a directory");
  }
  std::string parent = folderOf(path);
  if (parent != path && parent != ".") TOV_RETURN_IF_ERROR(makeDirs(parent));
  // The new folder inherits the rights of its parent: under the user's own
  // local application data folder, those of the user alone.
  if (!::CreateDirectoryW(widen(path).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return winError("mkdir", path, ::GetLastError());
  }
  return Error();
}

Result<TempFile> TempFile::create(const std::string& folder, std::string_view prefix) {
  TOV_RETURN_IF_ERROR(makeDirs(folder));
  for (int i = 0;; ++i) {
    std::string path = joinPath(folder, std::string(prefix) + randomSuffix() + ".tmp");
    HANDLE h = openFile(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    if (h != INVALID_HANDLE_VALUE) return TempFile(std::move(path), reinterpret_cast<std::intptr_t>(h));
    DWORD code = ::GetLastError();
    if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) || i >= 100) return winError("open", path, code);
  }
}

TempFile::TempFile(TempFile&& o) noexcept
    : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)), buffer_(std::move(o.buffer_)) {
  o.path_.clear();
}

TempFile::~TempFile() {
  if (fd_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(fd_));
  if (!path_.empty()) ::DeleteFileW(widen(path_).c_str());
}

Error TempFile::writeThrough(std::string_view bytes) {
  return writeAll(reinterpret_cast<HANDLE>(fd_), bytes, path_);
}

Error TempFile::sync() {
  TOV_RETURN_IF_ERROR(flush());
  if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(fd_))) return winError("sync", path_, ::GetLastError());
  return Error();
}

Error TempFile::commit(const std::string& path) {
  if (!::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(fd_, -1)))) {
    return winError("close", path_, ::GetLastError());
  }
  // Replaces the old file in one step; the target may be held open by a
  // reader for a moment (without delete sharing), so that is waited for.
  const std::wstring from = widen(path_), to = widen(path);
  if (!retryWhileBusy(
          [&] { return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH); },
          true)) {
    return winError("rename " + path_, path, ::GetLastError());
  }
  path_.clear();
  return Error();
}

Error TempFile::commitNew(const std::string& path) {
  if (!::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(fd_, -1)))) {
    return winError("close", path_, ::GetLastError());
  }
  // Without the replace flag the move fails when the name is taken.
  if (!::MoveFileExW(widen(path_).c_str(), widen(path).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return winError("rename", path, ::GetLastError());
  }
  path_.clear();
  return Error();
}

int removeTempFilesOlderThan(const std::string& folder, std::string_view prefix, std::int64_t modifiedBefore) {
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileW(widen(joinPath(folder, std::string(prefix) + "*.tmp")).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  int removed = 0;
  do {
    std::string name = narrow(found.cFileName);
    if (name.size() < prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.substr(name.size() - 4) != ".tmp") {
      continue;
    }
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    if (unixSeconds(found.ftLastWriteTime) >= modifiedBefore) continue;
    if (::DeleteFileW(widen(joinPath(folder, name)).c_str())) ++removed;
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return removed;
}

Error appendLine(const std::string& path, std::string_view line, bool sync) {
  Handle f{openFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS)};
  if (f.h == INVALID_HANDLE_VALUE) return winError("open", path, ::GetLastError());
  LARGE_INTEGER before{}, zero{};
  if (!::SetFilePointerEx(f.h, zero, &before, FILE_END)) return winError("seek", path, ::GetLastError());
  Error err = writeAll(f.h, line, path);
  if (!err && sync && !::FlushFileBuffers(f.h)) err = winError("sync", path, ::GetLastError());
  // A failed append takes back what it wrote: a torn line would make the
  // whole log unreadable, and the caller does not apply what failed to save.
  if (err && ::SetFilePointerEx(f.h, before, nullptr, FILE_BEGIN) && ::SetEndOfFile(f.h) && sync) {
    ::FlushFileBuffers(f.h);
  }
  if (!::CloseHandle(f.release()) && !err) return winError("close", path, ::GetLastError());
  return err;
}

// The lock covers one byte far past any content, so others can still read
// the note while it is held.
constexpr DWORD kLockOffsetHigh = 1;

Result<LifetimeLock> LifetimeLock::take(const std::string& path) {
  Handle f;
  f.h = ::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return winError("open", path, ::GetLastError());
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (!::LockFileEx(f.h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD code = ::GetLastError();
    if (code == ERROR_LOCK_VIOLATION) return Error::of(kLockHeld, path + ": 別のプロセスが使用中です");
    return winError("lock", path, code);
  }
  return LifetimeLock(reinterpret_cast<std::intptr_t>(f.release()), path);
}

LifetimeLock::~LifetimeLock() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Error LifetimeLock::note(std::string_view text) {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) {
    return winError("truncate", path_, ::GetLastError());
  }
  DWORD written = 0;
  if (!::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written != text.size()) {
    return winError("write", path_, ::GetLastError());
  }
  return Error();
}

// A replacing rename waits for every handle on the file to close.
std::optional<FileReader> holdUntilReplaced(const std::string&) { return std::nullopt; }

Result<FileReader> FileReader::open(const std::string& path) {
  Handle f;
  TOV_ASSIGN_OR_RETURN(f.h, openForReading(path));
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(f.h, &info)) return winError("stat", path, ::GetLastError());
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return FileReader(reinterpret_cast<std::intptr_t>(f.release()), size, unixSeconds(info.ftLastWriteTime));
}

FileReader::~FileReader() {
  if (fd_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(fd_));
}

Result<size_t> FileReader::readAt(std::uint64_t offset, char* dst, size_t n) const {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (!::ReadFile(reinterpret_cast<HANDLE>(fd_), dst, want, &got, &at)) {
    DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF) return size_t{0};
    return winError("read", "", code);
  }
  return static_cast<size_t>(got);
}

Error linkNew(const std::string& existing, const std::string& path) {
  if (!::CreateHardLinkW(widen(path).c_str(), widen(existing).c_str(), nullptr)) {
    return winError("link", path, ::GetLastError());
  }
  return Error();
}

Error renameReplacing(const std::string& from, const std::string& to) {
  const std::wstring wfrom = widen(from), wto = widen(to);
  if (!retryWhileBusy(
          [&] { return ::MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH); },
          true)) {
    return winError("rename " + from, to, ::GetLastError());
  }
  return Error();
}

Error removeFile(const std::string& path) {
  const std::wstring wpath = widen(path);
  if (!retryWhileBusy([&] { return ::DeleteFileW(wpath.c_str()) != 0; }, false)) {
    return winError("remove", path, ::GetLastError());
  }
  return Error();
}

Result<std::uint64_t> fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) {
    return winError("stat", path, ::GetLastError());
  }
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::string systemTempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  std::string dir = n > 0 && n <= MAX_PATH + 1 ? narrow(std::wstring_view(buf, n)) : std::string("C:\\Windows\\Temp");
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

Result<std::string> makeUniqueFolder(const std::string& parent, std::string_view prefix) {
  for (int i = 0;; ++i) {
    std::string folder = joinPath(parent, std::string(prefix) + randomSuffix());
    if (::CreateDirectoryW(widen(folder).c_str(), nullptr)) return folder;
    DWORD code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS || i >= 100) return winError("mkdirtemp", folder, code);
  }
}

bool fileExists(const std::string& path) { return attributesOf(path) != INVALID_FILE_ATTRIBUTES; }

bool isRegularFile(const std::string& path) {
  DWORD attrs = attributesOf(path);
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace tov
