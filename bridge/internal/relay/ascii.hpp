// ASCII-only text helpers for URLs and host names (no locale involved).
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace relay {

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

}  // namespace relay
