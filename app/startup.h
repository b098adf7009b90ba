// The program from its command line to the end of serving.
#pragma once

#include <string>
#include <vector>

#include "core/version.h"

namespace tov {

// The product banner's first words; the UI address follows.
inline constexpr std::string_view kBannerProduct = "Tolvane Archive Studio v" TOV_VERSION ": ";

// Runs the studio with `args` (without the program name) and returns the
// process exit status: 0 after a normal exit, 1 for a fatal start-up or
// serving error, 2 for a command-line error.
int runStudio(const std::vector<std::string>& args);

}  // namespace tov
