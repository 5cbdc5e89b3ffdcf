// The second factor's pieces: RFC 6238's SHA-1 test vectors for the code function, RFC 4648's
// base32, what a typed code may look like, and the store's check of a sign-in's code (accepted
// once, within one step either way) on a real SQLite file.
#include "auth/totp.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "store/store.hpp"
#include "store_backends.hpp"
#include "temp_folder.hpp"
#include "web/login_body.hpp"

namespace {

constexpr store::Options kCheap{{1024, 8, 1}};

TEST(Totp, Rfc6238Sha1Vectors) {
  const std::string key = "12345678901234567890";
  const std::pair<std::int64_t, const char*> vectors[] = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
  };
  for (const auto& [time, code] : vectors) {
    auto got = auth::HotpCode(key, static_cast<std::uint64_t>(auth::TotpStep(time)), 8);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, code) << "T=" << time;
  }
  // Six digits are the last six of the same number (RFC 4226's first vector too).
  EXPECT_EQ(*auth::HotpCode(key, auth::TotpStep(59), 6), "287082");
  EXPECT_EQ(*auth::HotpCode(key, 0, 6), "755224");
}

TEST(Totp, Base32BothWaysAndRefusals) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "MY"},
      {"fo", "MZXQ"},
      {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(auth::Base32Encode(bytes), text);
    EXPECT_EQ(auth::Base32Decode(text), bytes);
  }
  EXPECT_EQ(auth::Base32Decode("mzxw6ytboi======"), "foobar");
  for (const char* bad : {"MZXW6YTBO1", "M", "MZX", "MZ", "MZXW6YTBOJ", "MZ XW"}) {
    EXPECT_FALSE(auth::Base32Decode(bad)) << bad;
  }
}

TEST(Totp, WhatATypedCodeMayLookLike) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"123456", "123456"},     {"123 456", "123456"},     {" 012345 ", "012345"},
      {"12345", std::nullopt},  {"1234567", std::nullopt}, {"12345a", std::nullopt},
      {"-12345", std::nullopt}, {"１23456", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(auth::ParseTotpCode(text), want) << text;

  // The sign-in's body: a code is optional, and a malformed one is refused with the reason.
  auto plain = web::ParseLoginBody(R"({"user":"a","password":"p"})");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->code);
  EXPECT_FALSE(web::ParseLoginBody(R"({"user":"a","password":"p","code":""})")->code);
  EXPECT_EQ(web::ParseLoginBody(R"({"user":"a","password":"p","code":"123 456"})")->code, "123456");
  for (const char* bad : {R"({"user":"a","password":"p","code":123456})",
                          R"({"user":"a","password":"p","code":"12345x"})",
                          R"({"user":"a","password":"p","code":["123456"]})"}) {
    auto r = web::ParseLoginBody(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().Text().find("6 digits"), std::string::npos) << r.error().Text();
  }
}

class TotpStore : public relaytest::StoreOn {};
VELLICOR_STORE_ENGINES(TotpStore);

TEST_P(TotpStore, TheStoreAcceptsACodeOnceWithinAStepEitherWay) {
  auto st = store::Store::Open(Where(), kCheap);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_FALSE(st->AddUser("alice", "pw"));
  ASSERT_FALSE(st->AddUser("bob", "pw"));
  using Step = store::Store::SecondStep;
  const std::int64_t now = 1'800'000'015;
  EXPECT_EQ(*st->CheckTotp("alice", std::nullopt, now), Step::NotNeeded);
  EXPECT_EQ(*st->CheckTotp("nobody", std::nullopt, now), Step::NotNeeded);
  EXPECT_TRUE(st->EnableTotp("nobody").error().Text().find("no user \"nobody\"") !=
              std::string::npos);

  auto secret = st->EnableTotp("alice");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), auth::kTotpSecretBytes);
  auto code = [&](std::int64_t step) {
    return *auth::HotpCode(*secret, static_cast<std::uint64_t>(step), 6);
  };
  const std::int64_t step = auth::TotpStep(now);
  EXPECT_EQ(*st->CheckTotp("alice", std::nullopt, now), Step::Missing);
  EXPECT_EQ(*st->CheckTotp("alice", code(step + 2), now), Step::Wrong);
  EXPECT_EQ(*st->CheckTotp("alice", code(step - 2), now), Step::Wrong);
  EXPECT_EQ(*st->CheckTotp("alice", code(step - 1), now), Step::Accepted);
  EXPECT_EQ(*st->CheckTotp("alice", code(step - 1), now), Step::Reused);
  EXPECT_EQ(*st->CheckTotp("alice", code(step + 1), now), Step::Accepted);
  // A code of a step before the last one accepted is refused as well.
  EXPECT_EQ(*st->CheckTotp("alice", code(step), now), Step::Reused);
  EXPECT_EQ(*st->CheckTotp("bob", std::nullopt, now), Step::NotNeeded);

  // Turned on again: a new secret, and the old one's codes stop working.
  auto second = st->EnableTotp("alice");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *secret);
  EXPECT_EQ(*st->CheckTotp("alice", code(step + 3), now + 90), Step::Wrong);
  ASSERT_FALSE(st->DisableTotp("alice"));
  EXPECT_EQ(*st->CheckTotp("alice", std::nullopt, now), Step::NotNeeded);
  EXPECT_TRUE(*st->VerifyPassword("alice", "pw"));
}

}  // namespace
