/*
 * Checks a proposed name and reports the first rule it breaks, or an empty error when it breaks
 * none. The tests on length and on the first and last bytes come before a walk that decodes one
 * code point at a time. An empty name has to be turned away first, because the later tests read
 * its first byte.
 */
#include "store/names.hpp"

#include <cstdint>
#include <string>

namespace store {
namespace {

// The code point at the start of s and its length in bytes, or a length of 0 for bytes that are
// not well-formed UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
std::pair<std::uint32_t, std::size_t> decodeOne(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t c = b(0);
  if (c < 0x80) return {c, 1};
  std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
  if (len == 0 || c > 0xf4 || s.size() < len) return {0, 0};
  // The mask keeps the lead byte's payload bits: for C3 A9, len is 2, the mask 0x1f leaves 3, and
  // 3 << 6 | 0x29 gives 0xE9.
  std::uint32_t cp = c & (0x7f >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  // Indexed by length. C0 AF decodes to 0x2F, below the 0x80 that two bytes must reach, so a '/'
  // spelled in two bytes is refused.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {0, 0};
  return {cp, len};
}

bool isSpace(char c) {
  return c == ' ';
}

}  // namespace

errs::Error CheckName(std::string_view what, std::string_view name) {
  std::string w(what);
  if (name.empty()) return errs::Error::New("a " + w + " name cannot be empty");
  if (name.size() > kMaxNameBytes) {
    return errs::Error::New("a " + w + " name is at most " + std::to_string(kMaxNameBytes) +
                            " bytes");
  }
  if (name.front() == '-') return errs::Error::New("a " + w + " name cannot start with '-'");
  if (isSpace(name.front()) || isSpace(name.back())) {
    return errs::Error::New("a " + w + " name cannot start or end with a space");
  }
  for (std::string_view rest = name; !rest.empty();) {
    auto [cp, len] = decodeOne(rest);
    if (len == 0) return errs::Error::New("a " + w + " name must be UTF-8");
    // Tested on code points, since bytes 0x80 to 0x9f also occur inside ordinary characters.
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) {
      return errs::Error::New("a " + w + " name cannot hold control characters");
    }
    if (cp == '/') return errs::Error::New("a " + w + " name cannot hold '/'");
    rest.remove_prefix(len);
  }
  return {};
}

}  // namespace store
