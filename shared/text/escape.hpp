// Reading UTF-8 one character at a time and writing control characters as escapes, for every
// place that shows text from outside (log lines, error texts, option values). Written here
// because the standard library's conversions are locale-bound and report no byte counts.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// One decoded character: its code point, or nullopt for a byte that starts no valid UTF-8
// sequence (overlong forms, surrogates and values past U+10FFFF are invalid); size is the number
// of bytes it takes (1 for an invalid byte). s must not be empty.
struct Decoded {
  std::optional<char32_t> cp;
  std::size_t size = 1;
};

inline Decoded DecodeUtf8(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    n = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (s.size() < n) return {};
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return {};
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {};
  return {cp, n};
}

inline bool IsControl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

// Appends "\xHH" for a byte.
inline void AppendHexEscape(std::string& out, unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", c);
  out += buf;
}

// Appends the escape of a C0 control character or DEL as Go writes it: "\a \b \f \n \r \t \v",
// else "\xHH".
inline void AppendControlEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      AppendHexEscape(out, c);
  }
}

}  // namespace text
