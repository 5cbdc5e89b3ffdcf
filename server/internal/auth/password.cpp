// scrypt through OpenSSL 3's EVP_KDF ("SCRYPT").
#include "auth/password.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include "auth/base64url.hpp"

namespace auth {
namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr std::string_view kScheme = "scrypt";

// Bounds on what a stored hash may ask for, so that a damaged or hostile row cannot make one
// check take minutes or gigabytes.
constexpr std::uint64_t kMaxN = std::uint64_t{1} << 20;
constexpr std::uint32_t kMaxR = 32;
constexpr std::uint32_t kMaxP = 16;
// A cost can pass the three bounds above and still be refused by OpenSSL for its memory: n = 2^20
// with r = 8 needs about 1 GiB and fits, while r = 32 needs about 4 GiB, so derive returns
// nothing.
constexpr std::uint64_t kMaxMem = 1100ull * 1024 * 1024;

// n & (n - 1) clears the lowest set bit, so it is zero just for a power of two (16384 & 16383 =
// 0). HashPassword and decode share this check, so a hash is not written with a cost that decode
// would refuse.
bool acceptable(const ScryptCost& cost) {
  bool powerOfTwo = cost.n >= 2 && (cost.n & (cost.n - 1)) == 0;
  return powerOfTwo && cost.n <= kMaxN && cost.r >= 1 && cost.r <= kMaxR && cost.p >= 1 &&
         cost.p <= kMaxP;
}

struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// dk = scrypt(password, salt, cost), or nothing when OpenSSL refuses.
std::optional<std::array<unsigned char, kHashBytes>> derive(std::string_view password,
                                                            std::string_view salt,
                                                            ScryptCost cost) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "SCRYPT", nullptr));
  if (!kdf) return std::nullopt;
  std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::nullopt;
  // OpenSSL wants a non-null pointer even for an empty octet string.
  static char none = 0;
  // The parameter array holds pointers to these locals, not their values, so they must live until
  // EVP_KDF_derive returns.
  std::uint64_t n = cost.n;
  std::uint32_t r = cost.r;
  std::uint32_t p = cost.p;
  std::uint64_t maxMem = kMaxMem;
  std::array<OSSL_PARAM, 7> params{
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_PASSWORD, password.empty() ? &none : const_cast<char*>(password.data()),
          password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxMem),
      OSSL_PARAM_construct_end(),
  };
  std::array<unsigned char, kHashBytes> out{};
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) {
    // OpenSSL's error queue belongs to the thread: an entry left behind could be taken for the
    // failure of a later, unrelated call.
    ERR_clear_error();
    return std::nullopt;
  }
  return out;
}

template <class T>
std::optional<T> number(std::string_view text) {
  // The whole text must be a number: "8x", " 8" and an empty part are refused, and a value too
  // large for T is an error instead of wrapping round.
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

struct Decoded {
  ScryptCost cost;
  std::string salt;
  std::string hash;
};

// Splits at each '$' and wants exactly six parts in the order HashPassword writes them, as in
// "scrypt$16384$8$1$salt$hash". The length of the hash is checked here because PasswordMatches
// compares kHashBytes bytes without looking at the size again.
std::optional<Decoded> decode(std::string_view encoded) {
  std::vector<std::string_view> parts;
  while (true) {
    auto dollar = encoded.find('$');
    parts.push_back(encoded.substr(0, dollar));
    if (dollar == std::string_view::npos) break;
    encoded.remove_prefix(dollar + 1);
  }
  if (parts.size() != 6 || parts[0] != kScheme) return std::nullopt;
  auto n = number<std::uint64_t>(parts[1]);
  auto r = number<std::uint32_t>(parts[2]);
  auto p = number<std::uint32_t>(parts[3]);
  auto salt = Base64UrlDecode(parts[4]);
  auto hash = Base64UrlDecode(parts[5]);
  if (!n || !r || !p || !salt || !hash || salt->empty() || hash->size() != kHashBytes) {
    return std::nullopt;
  }
  Decoded d{{*n, *r, *p}, std::move(*salt), std::move(*hash)};
  // Checked before any derivation, so a row with excessive parameters costs no more than its
  // parsing.
  if (!acceptable(d.cost)) return std::nullopt;
  return d;
}

}  // namespace

// The fresh salt gives the same password a different text on each call, so two encoded hashes
// cannot be compared as strings; PasswordMatches has to derive again.
errs::Result<std::string> HashPassword(std::string_view password, ScryptCost cost) {
  if (!acceptable(cost)) return errs::Error::New("unacceptable scrypt parameters");
  std::array<unsigned char, kSaltBytes> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    ERR_clear_error();
    return errs::Error::New("no random bytes for a salt");
  }
  std::string_view saltView(reinterpret_cast<const char*>(salt.data()), salt.size());
  auto dk = derive(password, saltView, cost);
  if (!dk) return errs::Error::New("scrypt failed");
  std::string out(kScheme);
  out += '$' + std::to_string(cost.n) + '$' + std::to_string(cost.r) + '$' +
         std::to_string(cost.p) + '$';
  out += Base64UrlEncode(saltView);
  out += '$';
  out += Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(dk->data()), dk->size()));
  // A plain memset on memory that is about to go out of scope may be optimized away;
  // OPENSSL_cleanse is not.
  OPENSSL_cleanse(dk->data(), dk->size());
  return out;
}

// Derives with the salt and cost from the stored text, not with the current default. False also
// covers a malformed text and a failed derivation, so the caller cannot tell these from a wrong
// password.
bool PasswordMatches(std::string_view encoded, std::string_view password) {
  auto d = decode(encoded);
  if (!d) return false;
  auto dk = derive(password, d->salt, d->cost);
  if (!dk) return false;
  bool same = CRYPTO_memcmp(dk->data(), d->hash.data(), kHashBytes) == 0;
  OPENSSL_cleanse(dk->data(), dk->size());
  return same;
}

bool HashCostsLess(std::string_view encoded, ScryptCost cost) {
  auto d = decode(encoded);
  return d && (d->cost.n < cost.n || d->cost.r < cost.r || d->cost.p < cost.p);
}

void SpendPasswordCheck(std::string_view password, ScryptCost cost) {
  static constexpr std::string_view kSalt = "no user has salt";
  if (auto dk = derive(password, kSalt, cost)) OPENSSL_cleanse(dk->data(), dk->size());
}

}  // namespace auth
