// Password hashes and tokens: scrypt wired to its published results, the stored form, what a
// damaged hash does, and tokens of the promised shape.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "auth/base64url.hpp"
#include "auth/password.hpp"
#include "auth/token.hpp"

namespace {

// Takes two digits at a time, so "ba78" becomes the bytes 0xba and 0x78; a lone last digit is
// ignored.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Empty fields are kept: "a$$b" gives three parts, the middle one empty, and an empty string gives
// one empty part. The field counts checked below rely on this.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto d = s.find('$', start);
    // For the last field d is npos, and npos - start is still larger than what remains, so substr
    // cuts it at the end of the string.
    parts.push_back(s.substr(start, d - start));
    if (d == std::string::npos) return parts;
    start = d + 1;
  }
}

// N, r and p. scrypt needs about 128 * N * r bytes, so this is 1 MiB a hash, against 16 MiB at N =
// 16384.
constexpr auth::ScryptCost kCheap{1024, 8, 1};

// The stored form is built by hand because HashPassword picks its own salt. Comparing just 32
// bytes works since scrypt ends in PBKDF2 with HMAC-SHA-256, whose first 32-byte block is the same
// however long the result is.
TEST(RelaySecrets, ScryptMatchesPublishedVectors) {
  // RFC 7914, section 12: the first 32 bytes of each 64-byte result.
  struct Case {
    std::string password, salt;
    std::uint64_t n;
    std::uint32_t r, p;
    std::string hex;
  };
  const Case cases[] = {
      {"password", "NaCl", 1024, 8, 16,
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"},
      {"pleaseletmein", "SodiumChloride", 16384, 8, 1,
       "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"},
  };
  for (const Case& c : cases) {
    std::string encoded = "scrypt$" + std::to_string(c.n) + "$" + std::to_string(c.r) + "$" +
                          std::to_string(c.p) + "$" + auth::Base64UrlEncode(c.salt) + "$" +
                          auth::Base64UrlEncode(fromHex(c.hex));
    EXPECT_TRUE(auth::PasswordMatches(encoded, c.password)) << c.password;
    EXPECT_FALSE(auth::PasswordMatches(encoded, c.password + "x")) << c.password;
  }
}

TEST(RelaySecrets, HashCarriesItsParametersAndAFreshSalt) {
  auto a = auth::HashPassword("correct horse", kCheap);
  auto b = auth::HashPassword("correct horse", kCheap);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // a salt of its own each time
  auto parts = split(*a);
  ASSERT_EQ(parts.size(), 6u) << *a;
  EXPECT_EQ(parts[0], "scrypt");
  EXPECT_EQ(parts[1], "1024");
  EXPECT_EQ(parts[2], "8");
  EXPECT_EQ(parts[3], "1");
  EXPECT_EQ(auth::Base64UrlDecode(parts[4]).value_or("").size(), 16u);
  EXPECT_EQ(auth::Base64UrlDecode(parts[5]).value_or("").size(), 32u);
  EXPECT_EQ(a->find("correct"), std::string::npos);

  EXPECT_TRUE(auth::PasswordMatches(*a, "correct horse"));
  EXPECT_TRUE(auth::PasswordMatches(*b, "correct horse"));
  for (std::string wrong : {"", "correct", "correct horse ", "Correct horse", "correct horsf"}) {
    EXPECT_FALSE(auth::PasswordMatches(*a, wrong)) << wrong;
  }
  // The default cost is the one a new hash gets.
  auto def = auth::HashPassword("x");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->rfind("scrypt$131072$8$1$", 0), 0u) << *def;
}

TEST(RelaySecrets, DamagedHashesNeverMatch) {
  auto good = auth::HashPassword("pw", kCheap);
  ASSERT_TRUE(good);
  auto parts = split(*good);
  auto join = [](std::vector<std::string> p) {
    std::string out;
    for (std::size_t i = 0; i < p.size(); ++i) out += (i ? "$" : "") + p[i];
    return out;
  };
  // Works on a copy of parts, so a case damages one field and leaves the others valid.
  auto with = [&](std::size_t i, std::string v) {
    auto p = parts;
    p[i] = std::move(v);
    return join(p);
  };
  // N = 1073741824 is a power of two, but with r = 8 it would take 1 TiB. The cut hash is 40 of 43
  // characters, which still decode to 30 bytes, so its length has to be what gives it away.
  const std::pair<std::string, std::string> cases[] = {
      {"empty", ""},
      {"other scheme", with(0, "bcrypt")},
      {"N not a power of two", with(1, "1000")},
      {"N too large to try", with(1, "1073741824")},
      {"N not a number", with(1, "10x4")},
      {"r zero", with(2, "0")},
      {"p too large", with(3, "1000")},
      {"salt not base64url", with(4, "a+b/")},
      {"hash cut short", with(5, parts[5].substr(0, 40))},
      {"hash with padding", with(5, parts[5] + "=")},
      {"one field missing", join({parts[0], parts[1], parts[2], parts[3], parts[5]})},
      {"extra field", *good + "$x"},
  };
  for (const auto& [what, encoded] : cases) {
    EXPECT_FALSE(auth::PasswordMatches(encoded, "pw")) << what << ": " << encoded;
  }
  // Shows that the refusals above came from the damage and not from the password.
  EXPECT_TRUE(auth::PasswordMatches(*good, "pw"));
}

TEST(RelaySecrets, Base64UrlRoundTripsAndIsCanonical) {
  std::string bytes;
  for (int i = 0; i < 40; ++i) {
    std::string enc = auth::Base64UrlEncode(bytes);
    EXPECT_EQ(enc.find_first_of("+/="), std::string::npos);
    // Rounds 4n/3 up, the length without padding: 1 byte gives 2 characters, 2 give 3 and 3 give
    // 4.
    EXPECT_EQ(enc.size(), (bytes.size() * 4 + 2) / 3);
    EXPECT_EQ(auth::Base64UrlDecode(enc), bytes);
    // The cast keeps the low 8 bits; as 37 is odd, no byte value repeats within the 40 steps.
    bytes += static_cast<char>(0xf0 + i * 37);
  }
  EXPECT_EQ(auth::Base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_FALSE(auth::Base64UrlDecode("-_9"));  // unused bits set: a second spelling of "-_8"
  // Five characters leave one over, and its 6 bits cannot fill a byte.
  EXPECT_FALSE(auth::Base64UrlDecode("AAAAA"));
  EXPECT_FALSE(auth::Base64UrlDecode("AA=="));
}

TEST(RelaySecrets, TokensAreRandomUrlSafeAndHashedWithSha256) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto token = auth::NewToken();
    ASSERT_TRUE(token);
    ASSERT_EQ(token->size(), auth::kTokenChars);
    EXPECT_EQ(token->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << *token;
    EXPECT_EQ(auth::Base64UrlDecode(*token).value_or("").size(), auth::kTokenBytes);
    seen.insert(*token);
  }
  // The set drops duplicates, so a repeated token would make it smaller than 100.
  EXPECT_EQ(seen.size(), 100u);
  // SHA-256("abc"), FIPS 180-2.
  EXPECT_EQ(auth::TokenDigest("abc"),
            fromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_TRUE(auth::SameDigest(auth::TokenDigest("a"), auth::TokenDigest("a")));
  EXPECT_FALSE(auth::SameDigest(auth::TokenDigest("a"), auth::TokenDigest("b")));
  EXPECT_FALSE(auth::SameDigest(auth::TokenDigest("a"), ""));
}

}  // namespace
