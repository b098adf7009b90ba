// The operator UI files, compiled into the program from ui/ at build time
// (see ui/embed.cmake), so the studio serves them from memory.
#pragma once

#include <string_view>

namespace tov::ui {

// The bytes of the UI file `name` ("index.html", "app.js" or "app.css");
// empty for any other name. The memory lives as long as the program.
std::string_view embeddedFile(std::string_view name);

}  // namespace tov::ui
