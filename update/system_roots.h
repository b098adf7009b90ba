// The certificate authorities the system trusts, for the update's TLS.
#pragma once

#include <openssl/ssl.h>

namespace tov::update {

// Makes `ctx` trust the system's own root certificates: OpenSSL's default
// locations on Linux, the user's and machine's root store on Windows (where
// OpenSSL's default locations hold nothing).
void trustSystemRoots(SSL_CTX* ctx);

}  // namespace tov::update
