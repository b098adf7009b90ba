// A growable byte buffer that keeps the zero padding the JSON parser needs
// after its end, and does not initialise memory it has not written.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace tov {

// Bytes readable beyond size() by the JSON parser.
inline constexpr size_t kJsonPadding = 64;

namespace internal {
// Frees heap memory, or unmaps a mapping of `mappedLength` bytes.
struct BytesFree {
  size_t mappedLength = 0;
  void operator()(char* p) const;
};
}  // namespace internal

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::string_view s) { append(s.data(), s.size()); }
  Bytes(Bytes&&) noexcept = default;
  Bytes& operator=(Bytes&&) noexcept = default;

  // Maps a whole file read-only (private), with zero padding after its end;
  // the pages are read in up front. `fd` is a descriptor, on Windows a file
  // handle. Defined in files_posix.cc and files_windows.cc; an empty result
  // when the file cannot be mapped.
  static Bytes mapFile(std::intptr_t fd, size_t size);

  // Hands the resident pages of a mapped file back to the kernel; they are
  // read in again from the file (normally still in the page cache) when next
  // touched, so readers see the same bytes. Heap buffers are left alone.
  // Sound only because mapped files are never changed in place: every file
  // the program rewrites is replaced by a rename. Defined with mapFile.
  void dropFilePages() const;

  void reserve(size_t n) {
    if (n <= cap_ && data_) return;  // an empty buffer still gets its padding
    if (data_.get_deleter().mappedLength) {  // a mapped file is never grown in place
      Bytes copy;
      copy.reserve(n);
      copy.append(data(), size_);
      *this = std::move(copy);
      return;
    }
    char* p = static_cast<char*>(std::realloc(data_.release(), n + kJsonPadding));
    if (!p) std::abort();
    data_.reset(p);
    cap_ = n;
    std::memset(p + size_, 0, kJsonPadding);
  }
  void append(const char* p, size_t n) {
    if (size_ + n > cap_ || !data_) reserve(std::max(size_ + n, cap_ + cap_ / 2));
    std::memcpy(data_.get() + size_, p, n);
    size_ += n;
    std::memset(data_.get() + size_, 0, kJsonPadding);
  }
  // Space for `n` more bytes at end(); commit(n) after writing them.
  char* grow(size_t n) {
    if (size_ + n > cap_ || !data_) reserve(std::max(size_ + n, cap_ + cap_ / 2));
    return data_.get() + size_;
  }
  void commit(size_t n) {
    size_ += n;
    std::memset(data_.get() + size_, 0, kJsonPadding);
  }

  const char* data() const { return data_ ? data_.get() : ""; }
  size_t size() const { return size_; }
  // Readable bytes from data(): size() plus the padding.
  size_t capacity() const { return data_ ? cap_ + kJsonPadding : 0; }
  std::string_view view() const { return {data(), size_}; }

 private:
  using Free = internal::BytesFree;
  std::unique_ptr<char, Free> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace tov
