// Whether a text has a given shape: a length and the characters it may hold. (std::regex trips
// GCC 12's uninitialised-value warnings under the sanitizers.)
#pragma once

#include <cstddef>
#include <string_view>

namespace relaytest {

inline bool HasShape(std::string_view s, std::size_t length, std::string_view allowed) {
  if (s.size() != length) return false;
  for (char c : s) {
    if (allowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

inline constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
inline constexpr std::string_view kHexLower = "0123456789abcdef";

}  // namespace relaytest
