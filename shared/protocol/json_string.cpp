// Hand-written JSON string escaping: Boost.JSON's serializer cannot write \u003c-style escapes or
// replace invalid UTF-8, both of which the relay's wire format requires.
#include "protocol/json_string.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace protocol {
namespace {

// How a byte starts out: copied as it is, escaped, or the lead of a multi-byte sequence.
enum Class : uint8_t { kPlain, kShort, kHex, kLead };

constexpr std::array<uint8_t, 256> makeClasses() {
  std::array<uint8_t, 256> classes{};
  for (unsigned c = 0; c < 0x20; ++c) classes[c] = kHex;
  classes['\n'] = classes['\r'] = classes['\t'] = classes['"'] = classes['\\'] = kShort;
  classes['<'] = classes['>'] = classes['&'] = kHex;
  for (unsigned c = 0x80; c < 0x100; ++c) classes[c] = kLead;
  return classes;
}
constexpr auto kClasses = makeClasses();

constexpr std::string_view kReplacement = "\\ufffd";

// The length of the valid UTF-8 sequence starting at s[i] (a byte of 0x80 or more), or 0 when
// that byte does not start one. Overlong forms, surrogates and values past U+10FFFF are invalid.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t lead = at(i);
  size_t len;
  uint8_t lo = 0x80, hi = 0xbf;  // the range allowed for the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    len = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    len = 3;
    if (lead == 0xe0) lo = 0xa0;
    if (lead == 0xed) hi = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    len = 4;
    if (lead == 0xf0) lo = 0x90;
    if (lead == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
  }
  return len;
}

char shortForm(char c) {
  switch (c) {
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return c;  // '"' and '\\' escape as themselves
  }
}

}  // namespace

size_t EscapedSize(std::string_view s) {
  size_t size = 0;
  for (size_t i = 0; i < s.size();) {
    switch (kClasses[static_cast<uint8_t>(s[i])]) {
      case kPlain:
        size += 1;
        i += 1;
        break;
      case kShort:
        size += 2;
        i += 1;
        break;
      case kHex:
        size += 6;
        i += 1;
        break;
      default: {
        const size_t len = utf8SequenceLength(s, i);
        size += len == 0 ? kReplacement.size() : len;
        i += len == 0 ? 1 : len;
      }
    }
  }
  return size;
}

char* WriteEscaped(char* dst, std::string_view s, size_t escapedSize) {
  // Every escape is longer than what it replaces, so an equal size means a plain copy will do.
  if (escapedSize == s.size()) {
    if (!s.empty()) std::memcpy(dst, s.data(), s.size());
    return dst + s.size();
  }
  constexpr char kHexDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    switch (kClasses[static_cast<uint8_t>(c)]) {
      case kPlain:
        *dst++ = c;
        i += 1;
        break;
      case kShort:
        *dst++ = '\\';
        *dst++ = shortForm(c);
        i += 1;
        break;
      case kHex: {
        const auto u = static_cast<uint8_t>(c);
        const char escape[6] = {'\\', 'u', '0', '0', kHexDigits[u >> 4], kHexDigits[u & 15]};
        dst = static_cast<char*>(std::memcpy(dst, escape, sizeof escape)) + sizeof escape;
        i += 1;
        break;
      }
      default: {
        const size_t len = utf8SequenceLength(s, i);
        if (len == 0) {
          dst = static_cast<char*>(std::memcpy(dst, kReplacement.data(), kReplacement.size())) +
                kReplacement.size();
          i += 1;
        } else {
          dst = static_cast<char*>(std::memcpy(dst, s.data() + i, len)) + len;
          i += len;
        }
      }
    }
  }
  return dst;
}

void AppendQuoted(std::string& out, std::string_view s) {
  const size_t escaped = EscapedSize(s);
  const size_t start = out.size();
  out.resize(start + escaped + 2);
  char* dst = out.data() + start;
  *dst++ = '"';
  dst = WriteEscaped(dst, s, escaped);
  *dst = '"';
}

}  // namespace protocol
