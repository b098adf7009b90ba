/*
 * Leaves the choice of trusted certificates to OpenSSL's default locations.
 */
#include "update/system_roots.h"

namespace tov::update {

void trustSystemRoots(SSL_CTX* ctx) { SSL_CTX_set_default_verify_paths(ctx); }

}  // namespace tov::update
