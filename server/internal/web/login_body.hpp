// The body of POST /login: {"user": "...", "password": "..."} and, for a user with a second
// factor, "code": six digits (spaces allowed, as apps show them; "" or null is no code).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errs/errs.hpp"

namespace web {

inline constexpr std::size_t kMaxUserName = 256;
inline constexpr std::size_t kMaxPassword = 1024;
inline constexpr std::size_t kMaxCode = 64;

struct LoginBody {
  std::string user;                 // 1 to kMaxUserName bytes
  std::string password;             // at most kMaxPassword bytes
  std::optional<std::string> code;  // six ASCII digits, when given
};

// The sign-in asked for, or the text of the 400 answer for a body that is not one.
errs::Result<LoginBody> ParseLoginBody(std::string_view body);

}  // namespace web
