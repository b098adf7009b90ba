// The source host and the two URL forms every comparison relies on.
#pragma once

#include <string>
#include <string_view>

namespace tov {

// The one HTTPS host of the source site (a build setting).
std::string_view sourceHost();
// "https://" followed by the source host.
const std::string& sourceOrigin();

// True when `s`, trimmed of white space, is a transcript URL of the source
// host: origin, "/jp/transcript/", digits, an optional "/", nothing else.
bool normalizeURL(std::string_view s);

// `s` trimmed of white space, with one trailing "/" removed. URLs are
// compared only in this form.
std::string canonicalURL(std::string_view s);
// The same form as a view into `s`.
std::string_view canonicalURLView(std::string_view s);

}  // namespace tov
