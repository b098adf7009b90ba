// Test helpers: a release publisher with a key pair made at test time, and a
// release that passes every check.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/hash.h"
#include "update/release.h"

namespace tov::update::testing {

class Publisher {
 public:
  Publisher() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {}

  // The public key as standard base64 (44 characters).
  std::string publicKey() const {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &len);
    return encodeBase64(std::string_view(reinterpret_cast<const char*>(raw), len));
  }
  std::string publicKeyBytes() const { return *decodeBase64(publicKey()); }

  // Signs `bytes`; the signature as standard base64.
  std::string sign(std::string_view bytes) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return encodeBase64(std::string_view(reinterpret_cast<const char*>(sig), len));
  }
  // Signs the payload of `r` in place.
  void sign(SignedRelease& r) const { r.signature = sign(signedMessage(r)); }

  // A signed release of `package` served at `packageURL`, issued an hour
  // before `now` and valid for a week.
  SignedRelease release(const std::string& packageURL, std::string_view package, TimePoint now) const {
    SignedRelease r;
    r.version = "0.5.0";
    r.notes = "修正 <b> & more";
    r.packageURL = packageURL;
    r.packageSHA256 = sha256Hex(package);
    r.packageBytes = static_cast<int64_t>(package.size());
    r.issuedAt = formatTimeSeconds(now - std::chrono::hours(1));
    r.expiresAt = formatTimeSeconds(now + std::chrono::hours(24 * 7));
    sign(r);
    return r;
  }

  // The feed document of `r`: the payload keys and the signature.
  static std::string document(const SignedRelease& r) {
    std::string payload = signedMessage(r);
    payload.pop_back();
    return payload + ",\"signature\":\"" + r.signature + "\"}";
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace tov::update::testing
