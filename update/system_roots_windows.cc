// The root store of Windows, copied into OpenSSL's certificate store.
#include "update/system_roots.h"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/x509.h>

namespace tov::update {

void trustSystemRoots(SSL_CTX* ctx) {
  HCERTSTORE roots = ::CertOpenSystemStoreW(0, L"ROOT");
  if (!roots) return;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  const CERT_CONTEXT* cert = nullptr;
  while ((cert = ::CertEnumCertificatesInStore(roots, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
      X509_STORE_add_cert(store, x);
      X509_free(x);
    }
  }
  ::CertCloseStore(roots, 0);
  // A certificate present twice is not a failure worth keeping.
  ERR_clear_error();
}

}  // namespace tov::update
