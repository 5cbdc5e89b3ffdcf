// URL-safe base64 without padding (RFC 4648 section 5), for tokens and the parts of a password
// hash.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace auth {

std::string Base64UrlEncode(std::string_view bytes);

// The bytes, or nothing for a character outside the alphabet, padding, or an impossible length.
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace auth
