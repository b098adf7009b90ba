// Digests.
#pragma once

#include <string>
#include <string_view>

namespace tov {

// SHA-256 of `bytes` as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// SHA-256 over bytes that arrive in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The digest of everything so far as 64 lowercase hexadecimal digits.
  std::string hex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace tov
