// UTF-8 text helpers with the program's white-space and case rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tov {

// Decodes the rune at the start of `s`; returns its byte length (at least 1
// for a non-empty text) and stores the code point, or -1 for an invalid byte.
size_t decodeRune(std::string_view s, int32_t* cp);

// Appends the UTF-8 form of `cp` to `out`.
void appendRune(std::string& out, int32_t cp);

// Unicode white space: \t \n \v \f \r, space, U+0085, U+00A0 and the
// space separators (U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isSpaceRune(int32_t cp);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintableRune(int32_t cp);

// `s` without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

// The white-space separated words of `s` joined by single spaces.
std::string collapseSpace(std::string_view s);

// Number of characters (code points); an invalid byte counts as one.
size_t runeCount(std::string_view s);

// The first `n` characters of `s` (all of it when shorter).
std::string_view firstRunes(std::string_view s, size_t n);

// Unicode lower-case mapping of every character; invalid bytes become U+FFFD.
std::string toLower(std::string_view s);

// Lower-case hexadecimal form of `bytes`.
std::string hexEncode(std::string_view bytes);

inline bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
inline bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
// Where `p` first occurs in `s`, or npos (a fast substring search: Japanese
// text shares its first bytes so often that a first-byte scan is slow).
size_t findBytes(std::string_view s, std::string_view p);
// True when `p` occurs in `s`, found as findBytes does.
inline bool contains(std::string_view s, std::string_view p) { return findBytes(s, p) != std::string_view::npos; }

// `s` split at every occurrence of `sep` (an empty text gives one empty piece).
std::vector<std::string_view> splitString(std::string_view s, std::string_view sep);

// The pieces of `parts` joined with `sep`.
std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep);

// True when `s` is well-formed UTF-8.
bool validUtf8(std::string_view s);

// A list of integers in its default printed form: "[1 2 3]", "[]" when empty.
std::string intListText(const std::vector<int>& list);

}  // namespace tov
