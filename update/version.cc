#include "core/version.h"
#include "update/release.h"

namespace tov::update {

// The build's version; the end-to-end update test links a newer one in its place.
std::string_view programVersion() { return kVersion; }

}  // namespace tov::update
