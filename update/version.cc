#include "update/release.h"

namespace tov::update {

std::string_view programVersion() { return "0.4.4"; }

}  // namespace tov::update
