// The body of POST /login, {"user": "...", "password": "..."}, read apart from the socket so that
// it can be tested and fuzzed alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace web {

inline constexpr std::size_t kMaxUserName = 256;
inline constexpr std::size_t kMaxPassword = 1024;

struct Credentials {
  std::string user;
  std::string password;  // the caller wipes it once checked
};

// The user and password when the body is a JSON object with both as strings, the user 1 to 256
// bytes and the password at most 1024; nothing otherwise.
std::optional<Credentials> ParseLoginBody(std::string_view body);

}  // namespace web
