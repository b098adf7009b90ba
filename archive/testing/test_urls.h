// The source-site addresses tests use: transcript page n, any path on the
// source origin, character page n. The same texts the fixture site answers.
#pragma once

#include <string>
#include <string_view>

#include "core/urls.h"

namespace tov::testing {

// Source origin + "/jp/transcript/<n>".
inline std::string transcriptURL(int n) { return sourceOrigin() + "/jp/transcript/" + std::to_string(n); }

// Source origin + `path` (a source page, a listing, a foreign-looking path).
inline std::string sourceURL(std::string_view path) { return sourceOrigin() + std::string(path); }

// Source origin + "/jp/character/<n>".
inline std::string characterURL(int n) { return sourceURL("/jp/character/" + std::to_string(n)); }

}  // namespace tov::testing
