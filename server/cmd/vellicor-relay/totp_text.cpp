#include "totp_text.hpp"

#include <qrencode.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <memory>

#include "auth/totp.hpp"

namespace relaycli {
namespace {

constexpr int kQuiet = 4;

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::string TotpUri(std::string_view user, std::string_view secret) {
  return "otpauth://totp/vellicor:" + boost::urls::encode(user, boost::urls::unreserved_chars) +
         "?secret=" + auth::Base32Encode(secret) +
         "&issuer=vellicor&algorithm=SHA1&digits=" + std::to_string(auth::kTotpDigits) +
         "&period=" + std::to_string(auth::kTotpStepSeconds);
}

errs::Result<std::string> QrText(const std::string& text) {
  std::unique_ptr<QRcode, QrFree> code(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) return errs::Error::New("cannot make a QR code of the URI");
  const int width = code->width;
  const int size = width + 2 * kQuiet;
  auto dark = [&](int row, int col) {
    row -= kQuiet;
    col -= kQuiet;
    if (row < 0 || col < 0 || row >= width || col >= width) return false;
    return (code->data[row * width + col] & 1) != 0;
  };
  std::string out;
  for (int row = 0; row < size; row += 2) {
    out += "\x1b[30;107m";  // black on bright white
    for (int col = 0; col < size; ++col) {
      const bool top = dark(row, col);
      const bool bottom = row + 1 < size && dark(row + 1, col);
      out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    out += "\x1b[0m\n";
  }
  return out;
}

}  // namespace relaycli
