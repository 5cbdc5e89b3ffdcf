// What `user totp NAME` prints: the otpauth:// URI an authenticator app takes, and the same as a
// QR code drawn with text.
#pragma once

#include <string>
#include <string_view>

#include "errs/errs.hpp"

namespace relaycli {

// otpauth://totp/vellicor:USER?secret=BASE32&issuer=vellicor&algorithm=SHA1&digits=6&period=30,
// the user's name percent-encoded (RFC 3986's unreserved characters stay as they are).
std::string TotpUri(std::string_view user, std::string_view secret);

// The text as a QR code (error correction M) for a terminal: two rows of modules per line in
// Unicode half blocks, black on bright white whatever the terminal's colours, with a quiet zone
// of four modules.
errs::Result<std::string> QrText(const std::string& text);

}  // namespace relaycli
