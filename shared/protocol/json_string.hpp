// JSON string escaping as the relay expects it: <, > and & as \u003c, \u003e and \u0026, and
// every invalid UTF-8 byte as \ufffd, so that the output is always valid JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace protocol {

// The length of the escaped form of s, without the surrounding quotes.
size_t EscapedSize(std::string_view s);

// Writes the escaped form of s at dst and returns the end of what was written; escapedSize must
// be EscapedSize(s), and dst must have room for that many characters.
char* WriteEscaped(char* dst, std::string_view s, size_t escapedSize);

// Appends s to out as a quoted, escaped JSON string.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace protocol
