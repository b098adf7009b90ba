// Reading a small file that comes from outside the program's control (a
// setting or state file in the data folder, a staged download) without
// letting its kind or size hold the program.
#pragma once

#include <string>

#include "core/result.h"

namespace tov {

// The content of `path` when it is a regular file (following a link) of at
// most `limit` bytes. A FIFO, a device or a folder is refused without
// blocking; a longer file is refused after reading `limit` + 1 bytes.
Result<std::string> readSmallRegularFile(const std::string& path, size_t limit);

}  // namespace tov
