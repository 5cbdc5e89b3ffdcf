// Escaping of peer-supplied text; written here because no library at hand escapes a string the
// way the log needs (Boost.JSON's serializer quotes and escapes for JSON, not for a console).
#include "logging/peer_text.hpp"

#include <cstdio>

#include "text/escape.hpp"

namespace logging {
namespace {

void appendEscaped(std::string& out, std::string_view in) {
  char buf[8];
  while (!in.empty()) {
    const auto c = static_cast<unsigned char>(in[0]);
    const text::Decoded d = text::DecodeUtf8(in);
    if (!d.cp) {
      text::AppendHexEscape(out, c);
    } else if (*d.cp >= 0x80 && *d.cp < 0xa0) {  // C1
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(*d.cp));
      out += buf;
    } else if (text::IsControl(c)) {
      text::AppendControlEscape(out, c);
    } else {
      out.append(in.substr(0, d.size));
    }
    in.remove_prefix(d.size);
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
