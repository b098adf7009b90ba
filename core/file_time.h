// Times written into file names (formatFileTime, core/clock.h) read back.
#pragma once

#include <string>
#include <string_view>

namespace tov {

// The time of a file name part made by formatFileTime ("20240501T100000.000000000")
// as formatTime writes it; empty when `s` is not of that form.
std::string fileTimeAsRFC3339(std::string_view s);

}  // namespace tov
