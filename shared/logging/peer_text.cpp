// Escaping of peer-supplied text; written here because no library at hand escapes a string the
// way the log needs (Boost.JSON's serializer quotes and escapes for JSON, not for a console).
#include "logging/peer_text.hpp"

#include <cstdio>

namespace logging {
namespace {

// The length of the valid UTF-8 sequence at the start of s, or 0 when its first byte starts
// none (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF, cut short).
std::size_t utf8Length(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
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
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

void appendHex(std::string& out, const char* format, unsigned v) {
  char buf[12];
  int n = std::snprintf(buf, sizeof buf, format, v);
  out.append(buf, static_cast<std::size_t>(n));
}

void appendEscaped(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    const std::size_t n = utf8Length(text);
    if (n == 0) {
      appendHex(out, "\\x%02x", c);
      text.remove_prefix(1);
      continue;
    }
    if (n == 2 && c == 0xc2 && static_cast<unsigned char>(text[1]) < 0xa0) {
      appendHex(out, "\\u%04x", static_cast<unsigned char>(text[1]));  // C1: U+0080..U+009F
    } else if (c < 0x20 || c == 0x7f) {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          appendHex(out, "\\x%02x", c);
      }
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
}

}  // namespace

std::string PeerText(std::string_view text) {
  std::string_view shown = text;
  if (text.size() > maxPeerText) {
    // Not inside a character: back to the start of the one the cut falls in.
    std::size_t end = maxPeerText;
    for (int i = 0; i < 3 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80; ++i) --end;
    shown = text.substr(0, end);
  }
  std::string out;
  out.reserve(shown.size() + 24);
  appendEscaped(out, shown);
  if (shown.size() < text.size()) {
    out += " [... ";
    out += std::to_string(text.size() - shown.size());
    out += " more bytes]";
  }
  return out;
}

void AppendControlsEscaped(std::string& out, std::string_view text) {
  appendEscaped(out, text);
}

}  // namespace logging
