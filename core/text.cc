/*
 * Handles UTF-8 text by code point, with plain byte helpers for hex, splitting, joining and
 * searching beside it. The code point functions advance by the length decodeRune returns, which is
 * at least 1 for text that is not empty, so their loops end on broken input too. A bad byte shows
 * as -1, and each caller decides what that means: kept as text, counted, replaced or refused.
 * Returned views point into the caller's text and must not outlive it.
 */
#include "core/text.h"

#include <string.h>
#include <utf8proc.h>

namespace tov {

size_t decodeRune(std::string_view s, int32_t* cp) {
  if (s.empty()) {
    *cp = -1;
    return 0;
  }
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  utf8proc_int32_t out;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                        static_cast<utf8proc_ssize_t>(std::min<size_t>(s.size(), 4)), &out);
  // A bad sequence costs one byte, so decoding resumes at the next one: text cut off after E3 81
  // gives -1 twice.
  if (n <= 0) {
    *cp = -1;
    return 1;
  }
  *cp = out;
  return static_cast<size_t>(n);
}

void appendRune(std::string& out, int32_t cp) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool isSpaceRune(int32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // This range holds the spaces of various widths; the zero-width space U+200B lies just
      // outside and does not count.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Control, format, private-use and unassigned code points are refused, and so are separators: of
// the spaces only the ASCII one passes, by the first test.
bool isPrintableRune(int32_t cp) {
  if (cp == ' ') return true;
  if (cp < 0) return false;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    int32_t cp;
    size_t n = decodeRune(s.substr(start), &cp);
    if (!isSpaceRune(cp)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    int32_t cp;
    size_t n = decodeRune(s.substr(b, end - b), &cp);
    // The decoded length must cover all the bytes stepped back over, or the tail is broken text
    // and stays. For U+3000 (E3 80 80) the step back is 3 bytes, the length is 3, and `end` drops
    // by 3.
    if (n != end - b || !isSpaceRune(cp)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::string collapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pendingSpace = false;
  size_t i = 0;
  while (i < s.size()) {
    int32_t cp;
    size_t n = decodeRune(s.substr(i), &cp);
    if (isSpaceRune(cp)) {
      // A run only marks a space as due, and it is written before the next other character.
      // Leading and trailing runs thus leave nothing: "  a  b " becomes "a b".
      pendingSpace = !out.empty();
    } else {
      if (pendingSpace) out += ' ';
      pendingSpace = false;
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

size_t runeCount(std::string_view s) {
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
    } else {
      int32_t cp;
      i += decodeRune(s.substr(i), &cp);
    }
    ++count;
  }
  return count;
}

// Cuts between code points, so a valid character is not split: 2 runes of "aあb" are the 4 bytes of
// "aあ". A text with fewer than `n` comes back whole.
std::string_view firstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    int32_t cp;
    i += decodeRune(s.substr(i), &cp);
  }
  return s.substr(0, i);
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    int32_t cp;
    i += decodeRune(s.substr(i), &cp);
    // A bad byte becomes U+FFFD, which takes 3 bytes, so the result can be longer than the input
    // and is valid UTF-8 where the input was not.
    appendRune(out, cp < 0 ? 0xFFFD : utf8proc_tolower(cp));
  }
  return out;
}

std::string hexEncode(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::vector<std::string_view> splitString(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    // The rest is added even when empty, so "a,,b," split at "," gives "a", "", "b" and "", and an
    // empty text gives one empty piece.
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

size_t findBytes(std::string_view s, std::string_view p) {
  // An empty pattern matches at the start, whichever search is used below.
  if (p.empty()) return 0;
#ifdef __GLIBC__
  const void* at = ::memmem(s.data(), s.size(), p.data(), p.size());  // the C library's fast search
  return at ? static_cast<size_t>(static_cast<const char*>(at) - s.data()) : std::string_view::npos;
#else
  return s.find(p);
#endif
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    int32_t cp;
    i += decodeRune(s.substr(i), &cp);
    if (cp < 0) return false;
  }
  return true;
}

// Numbers are separated by blanks, not commas: 1, 2, 3 gives "[1 2 3]", and an empty list "[]".
std::string intListText(const std::vector<int>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(list[i]);
  }
  return out + "]";
}

}  // namespace tov
