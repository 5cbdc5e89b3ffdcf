/*
 * Makes random tokens and the digests by which they are recognized. The digest covers the 43
 * characters of text, not the 32 bytes behind them, so a presented token is hashed as it stands,
 * without decoding it first.
 */
#include "auth/token.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include "auth/base64url.hpp"

namespace auth {

errs::Result<std::string> NewToken() {
  std::array<unsigned char, kTokenBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    ERR_clear_error();
    return errs::Error::New("no random bytes for a token");
  }
  std::string token =
      Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

std::string TokenDigest(std::string_view token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int size = 0;
  if (EVP_Digest(token.data(), token.size(), md.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != kTokenDigestBytes) {
    // SHA-256 is always there in OpenSSL's default provider; without it nothing can work.
    throw std::runtime_error("SHA-256 is not available");
  }
  return std::string(reinterpret_cast<const char*>(md.data()), size);
}

bool SameDigest(std::string_view a, std::string_view b) {
  // The sizes must agree first, because CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace auth
