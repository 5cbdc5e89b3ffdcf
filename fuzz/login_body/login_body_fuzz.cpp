// Fuzzes the sign-in's body and the TOTP code in it, and the base32 of TOTP secrets: what is
// accepted is within its bounds, a code is six digits that parse again to themselves, and base32
// goes both ways.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/totp.hpp"
#include "common/fuzz_input.hpp"
#include "web/login_body.hpp"

namespace {

using fuzz::Require;

bool sixDigits(const std::string& code) {
  if (code.size() != 6) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  auto body = web::ParseLoginBody(text);
  if (body) {
    Require(!body->user.empty() && body->user.size() <= web::kMaxUserName, "user within bounds");
    Require(body->password.size() <= web::kMaxPassword, "password within bounds");
    Require(!body->code || sixDigits(*body->code), "a code is six digits");
  } else {
    Require(!body.error().Text().empty(), "a refusal says why");
  }

  auto code = auth::ParseTotpCode(text);
  if (code) {
    Require(sixDigits(*code), "a typed code is six digits");
    Require(auth::ParseTotpCode(*code) == code, "a code parses to itself");
  }

  Require(auth::Base32Decode(auth::Base32Encode(text)) == std::string(text), "base32 round trip");
  if (auto bytes = auth::Base32Decode(text)) {
    std::string canonical(text.substr(0, text.find_last_not_of('=') + 1));
    for (char& c : canonical) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Require(auth::Base32Encode(*bytes) == canonical, "decoded base32 encodes back");
  }
  return 0;
}
