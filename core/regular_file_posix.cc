/*
 * Opens the path, checks the kind on the open descriptor instead of the name, and reads until the
 * end of the file or past the limit; a guard closes the descriptor on each return.
 */
#include "core/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.h"

namespace tov {

Result<std::string> readSmallRegularFile(const std::string& path, size_t limit) {
  // Non-blocking, so opening a FIFO does not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errnoError("open", path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return errnoError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error::msg(path + ": 通常のファイルではありません");
  std::string out;
  char buf[4096];
  // Equality stays in the loop: a file of exactly `limit` bytes needs one more read, returning 0,
  // before it counts as complete.
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError("read", path, errno);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
  return Error::msg(path + ": ファイルが大きすぎます");
}

}  // namespace tov
