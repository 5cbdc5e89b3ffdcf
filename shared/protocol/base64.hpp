// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks) for the byte fields of payloads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "errs/errs.hpp"

namespace protocol {

// The length of the encoding of n bytes.
constexpr size_t Base64EncodedSize(size_t n) {
  return (n + 2) / 3 * 4;
}

// Writes the encoding of src at dst, which must have room for Base64EncodedSize(src.size())
// characters, and returns the end of what was written.
char* Base64Encode(char* dst, std::string_view src);

// Decodes text into out, replacing its contents. Padding is required; carriage returns and line
// feeds are skipped anywhere; any other character outside the alphabet fails with an error.
// Several characters per step while they are whole groups of the alphabet.
errs::Error Base64Decode(std::string_view text, std::string& out);

// The same rules, results and errors, one character at a time: the reference the fast decoder
// is held to.
errs::Error Base64DecodeByCharacter(std::string_view text, std::string& out);

// What Base64Check found in text that Base64Decode takes.
enum class Base64Form {
  Canonical,  // as Base64Encode writes it: no line breaks, the unused bits of a padded group zero
  Other,      // decodes, but re-encoding its bytes gives other text
};

// Checks text by the rules of Base64Decode, with the same error for the same text, without
// producing the bytes: a table lookup per character, eight at a time while they are all in the
// alphabet.
errs::Result<Base64Form> Base64Check(std::string_view text);

}  // namespace protocol
