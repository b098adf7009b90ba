// The operator UI files, compiled into the program from ui/ at build time
// (see ui/embed.cmake), so the studio serves them from memory. The files are
// those TOV_UI_FILES in ui/CMakeLists.txt lists.
#pragma once

#include <span>
#include <string_view>

namespace tov::ui {

// The bytes of the UI file `name` (its path under ui/, such as "index.html"
// or "shell/api.js"); empty for any other name. The memory lives as long as
// the program.
std::string_view embeddedFile(std::string_view name);

// The name of every UI file, in the order ui/CMakeLists.txt lists them.
std::span<const std::string_view> embeddedNames();

}  // namespace tov::ui
