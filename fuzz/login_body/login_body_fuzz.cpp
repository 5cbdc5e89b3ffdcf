// Fuzzes the reading of POST /login's body: what it accepts is within the bounds.
#include <cstddef>
#include <cstdint>

#include "common/fuzz_input.hpp"
#include "web/login_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto credentials = web::ParseLoginBody(fuzz::AsText(data, size));
  if (!credentials) return 0;
  fuzz::Require(!credentials->user.empty(), "a user is named");
  fuzz::Require(credentials->user.size() <= web::kMaxUserName, "the user is bounded");
  fuzz::Require(credentials->password.size() <= web::kMaxPassword, "the password is bounded");
  return 0;
}
