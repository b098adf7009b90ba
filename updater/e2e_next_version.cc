// The version of the "new" studio in the end-to-end update test: linked in
// place of update/version.cc.
#include "update/release.h"

namespace tov::update {

std::string_view programVersion() { return "0.5.0"; }

}  // namespace tov::update
