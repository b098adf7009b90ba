/*
 * Writes files as a stored ZIP and reads such an archive back into a map from name to bytes. The
 * writer builds the local entries and the central directory side by side in one pass, then appends
 * the directory and the end record. The reader goes the other way, from the end record to the
 * directory to each local header and its data, and tests offsets against the archive's bounds
 * before reading there.
 */
#include "update/zip.h"

#include <array>
#include <cstdint>

#include "core/error.h"

namespace tov::update {
namespace {

constexpr uint32_t kLocalHeader = 0x04034b50;
constexpr uint32_t kCentralHeader = 0x02014b50;
constexpr uint32_t kEndRecord = 0x06054b50;
constexpr size_t kLocalSize = 30, kCentralSize = 46, kEndSize = 22;
constexpr uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1;  // 1980-01-01

// Table-driven CRC-32, one byte per step. Each table entry is a byte value put through eight bit
// steps: 128 shifts right seven times to 1, and the eighth step gives 0xedb88320. Empty input
// gives 0, as the start value and the final XOR cancel.
uint32_t crc32(std::string_view bytes) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xffffffffu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xffff));
  put16(out, static_cast<uint16_t>(v >> 16));
}
// The casts to unsigned char keep a byte such as 0xff from becoming -1 and filling the upper bits.
// There is no bounds check here, so callers make sure that at + 1 lies inside `s`.
uint16_t get16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}
uint32_t get32(std::string_view s, size_t at) { return get16(s, at) | (static_cast<uint32_t>(get16(s, at + 2)) << 16); }

Error damaged(std::string_view what) { return Error::msg("更新ZIPが壊れています: " + std::string(what)); }

}  // namespace

// Sizes and offsets must fit 32 bits, and name lengths and the entry count 16, the widths of their
// fields.
std::string writeStoredZip(const std::vector<ZipEntry>& entries) {
  std::string out, central;
  for (const ZipEntry& e : entries) {
    const uint32_t crc = crc32(e.bytes);
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t size = static_cast<uint32_t>(e.bytes.size());
    put32(out, kLocalHeader);
    put16(out, 10);  // version needed
    put16(out, 0x0800);  // names are UTF-8
    put16(out, 0);   // stored
    put16(out, 0);   // time
    put16(out, kDosDate1980);
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<uint16_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += e.bytes;

    put32(central, kCentralHeader);
    put16(central, (3 << 8) | 20);  // made by Unix, so the mode below counts
    put16(central, 10);
    put16(central, 0x0800);
    put16(central, 0);
    put16(central, 0);
    put16(central, kDosDate1980);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, static_cast<uint16_t>(e.name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    // The upper 16 bits hold the Unix mode with the regular-file bit: 0100755 is 0x81ed, stored as
    // 0x81ed0000.
    put32(central, static_cast<uint32_t>((e.executable ? 0100755 : 0100644)) << 16);
    put32(central, offset);
    central += e.name;
  }
  const uint32_t centralOffset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, kEndRecord);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint16_t>(entries.size()));
  put16(out, static_cast<uint16_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, centralOffset);
  put16(out, 0);
  return out;
}

Result<std::map<std::string, std::string>> readStoredZip(std::string_view zip) {
  // The tool writes no archive comment, so the end record closes the file.
  if (zip.size() < kEndSize || get32(zip, zip.size() - kEndSize) != kEndRecord) return damaged("終端がありません");
  // An archive without entries is just the 22-byte end record: end is 0, the loop is skipped and
  // the map comes back empty.
  const size_t end = zip.size() - kEndSize;
  const size_t count = get16(zip, end + 10);
  const size_t centralSize = get32(zip, end + 12);
  const size_t centralOffset = get32(zip, end + 16);
  // The directory must fill the space up to the end record exactly. centralOffset > end is tested
  // first, so the subtraction cannot wrap.
  if (get16(zip, end + 4) != 0 || get16(zip, end + 6) != 0 || get16(zip, end + 8) != count ||
      centralOffset > end || centralSize != end - centralOffset) {
    return damaged("目録が不正です");
  }
  std::map<std::string, std::string> files;
  size_t at = centralOffset;
  for (size_t i = 0; i < count; ++i) {
    if (at + kCentralSize > end || get32(zip, at) != kCentralHeader) return damaged("目録が不正です");
    const uint16_t flags = get16(zip, at + 8);
    const uint16_t method = get16(zip, at + 10);
    const uint32_t crc = get32(zip, at + 16);
    const uint32_t packed = get32(zip, at + 20), size = get32(zip, at + 24);
    const size_t nameLen = get16(zip, at + 28), extraLen = get16(zip, at + 30), commentLen = get16(zip, at + 32);
    const size_t local = get32(zip, at + 42);
    if (at + kCentralSize + nameLen + extraLen + commentLen > end) return damaged("目録が不正です");
    std::string name(zip.substr(at + kCentralSize, nameLen));
    at += kCentralSize + nameLen + extraLen + commentLen;
    if (method != 0 || (flags & 0x1) || packed != size) return damaged("圧縮・暗号化された項目は扱えません: " + name);
    if (local + kLocalSize > centralOffset || get32(zip, local) != kLocalHeader) return damaged("項目が不正です: " + name);
    // Both lengths come from the local header, since its extra field may differ in length from the
    // one in the directory.
    const size_t dataAt = local + kLocalSize + get16(zip, local + 26) + get16(zip, local + 28);
    if (zip.substr(local + kLocalSize, get16(zip, local + 26)) != name || dataAt > centralOffset ||
        size > centralOffset - dataAt) {
      return damaged("項目が不正です: " + name);
    }
    std::string bytes(zip.substr(dataAt, size));
    if (crc32(bytes) != crc) return damaged("CRCが一致しません: " + name);
    if (!files.emplace(name, std::move(bytes)).second) return damaged("同じ名前の項目があります: " + name);
  }
  // Bytes left between the last counted entry and the end record mean that the count and the
  // directory disagree.
  if (at != end) return damaged("目録が不正です");
  return files;
}

}  // namespace tov::update
