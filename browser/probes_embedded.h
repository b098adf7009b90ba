// The page probes, compiled into the program from browser/*.js at build time
// (see ui/embed.cmake). Internal: use browserProbe() of page_capture.h.
#pragma once

#include <string_view>

namespace tov::probes {

// The bytes of the probe file `name`; empty for any other name.
std::string_view embeddedFile(std::string_view name);

}  // namespace tov::probes
