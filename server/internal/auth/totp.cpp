#include "auth/totp.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

namespace auth {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

int base32Value(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

errs::Result<std::string> NewTotpSecret() {
  std::string secret(kTotpSecretBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()),
                 static_cast<int>(secret.size())) != 1) {
    ERR_clear_error();
    return errs::Error::New("no random bytes for a TOTP secret");
  }
  return secret;
}

// OpenSSL has no base32, and Debian ships no C or C++ library for it: 20 lines here.
std::string Base32Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

std::optional<std::string> Base32Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = base32Value(c);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  // Leftover bits are padding and must be zero; 1, 3 or 6 leftover characters cannot occur.
  if (bits >= 5 || (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

errs::Result<std::string> HotpCode(std::string_view key, std::uint64_t counter, int digits) {
  if (digits < 6 || digits > 8) return errs::Error::New("a code has 6 to 8 digits");
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  std::unique_ptr<EVP_MAC_CTX, MacFree> ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
  std::array<unsigned char, 8> message{};
  for (int i = 7; i >= 0; --i, counter >>= 8) message[i] = static_cast<unsigned char>(counter);
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  std::size_t size = 0;
  if (!ctx ||
      EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                   params) != 1 ||
      EVP_MAC_update(ctx.get(), message.data(), message.size()) != 1 ||
      EVP_MAC_final(ctx.get(), md.data(), &size, md.size()) != 1 || size != 20) {
    ERR_clear_error();
    return errs::Error::New("HMAC-SHA-1 is not available");
  }
  // RFC 4226 5.3: dynamic truncation.
  const unsigned offset = md[19] & 0x0f;
  std::uint32_t binary = (static_cast<std::uint32_t>(md[offset] & 0x7f) << 24) |
                         (static_cast<std::uint32_t>(md[offset + 1]) << 16) |
                         (static_cast<std::uint32_t>(md[offset + 2]) << 8) | md[offset + 3];
  OPENSSL_cleanse(md.data(), md.size());
  std::uint32_t modulus = 1;
  for (int i = 0; i < digits; ++i) modulus *= 10;
  std::string code = std::to_string(binary % modulus);
  return std::string(static_cast<std::size_t>(digits) - code.size(), '0') + code;
}

std::optional<std::string> ParseTotpCode(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c == ' ') continue;
    if (c < '0' || c > '9' || digits.size() == kTotpDigits) return std::nullopt;
    digits += c;
  }
  if (digits.size() != kTotpDigits) return std::nullopt;
  return digits;
}

errs::Result<std::optional<std::int64_t>> MatchTotp(std::string_view key, std::string_view code,
                                                    std::int64_t step) {
  std::optional<std::int64_t> found;
  for (std::int64_t s = step - kTotpDrift; s <= step + kTotpDrift; ++s) {
    if (s < 0) continue;
    auto expected = HotpCode(key, static_cast<std::uint64_t>(s), kTotpDigits);
    if (!expected) return expected.error();
    bool same = code.size() == expected->size() &&
                CRYPTO_memcmp(code.data(), expected->data(), code.size()) == 0;
    if (same) found = s;
  }
  return found;
}

}  // namespace auth
