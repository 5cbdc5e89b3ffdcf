// Turns the configured server URL into the bridge's WebSocket endpoint.
#include "relay/endpoint.hpp"

#include "relay/ascii.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <charconv>

namespace relay {
namespace {

std::string mapScheme(std::string scheme) {
  if (scheme == "https") return "wss";
  if (scheme == "http") return "ws";
  return scheme;
}

uint16_t defaultPort(std::string_view scheme) {
  if (scheme == "wss") return 443;
  if (scheme == "ws") return 80;
  return 0;
}

// The URL's port as a number; 0 when it is out of range, which CheckDialable then rejects.
uint16_t explicitPort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return 0;
  return static_cast<uint16_t>(value);
}

// A percent-decoded host name may hold spaces or control bytes, which would end up inside the
// Host header or a proxy request: such a host is not dialled at all.
bool plainHost(std::string_view host) {
  return std::none_of(host.begin(), host.end(),
                      [](unsigned char c) { return c <= 0x20 || c == 0x7F; });
}

}  // namespace

std::string EncodeQueryValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (unsigned char c : value) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

errs::Result<Endpoint> BuildEndpoint(std::string_view serverURL, std::string_view token) {
  try {
    auto parsed = boost::urls::parse_uri(serverURL);
    if (!parsed) return errs::Error::FromCode(parsed.error(), parsed.error().message());
    const boost::urls::url_view& u = *parsed;

    Endpoint ep;
    ep.scheme = mapScheme(AsciiLower(u.scheme()));
    ep.host = u.host_address();
    ep.hostPort = u.encoded_host_and_port();
    // An empty port ("host:") counts as none given, as it does for most URL users.
    ep.port = u.port().empty() ? defaultPort(ep.scheme) : explicitPort(u.port());
    ep.hasUserInfo = u.has_userinfo();
    // The path and query of the server URL are replaced, not extended.
    ep.target = "/ws/bridge?token=" + EncodeQueryValue(token);
    return ep;
  } catch (const std::exception& e) {
    return errs::Error::New(e.what());
  }
}

errs::Error CheckDialable(const Endpoint& ep) {
  bool wsScheme = ep.scheme == "ws" || ep.scheme == "wss";
  if (!wsScheme || ep.hasUserInfo || ep.host.empty() || !plainHost(ep.host) || ep.port == 0) {
    return errs::Error::New("malformed ws or wss URL");
  }
  return {};
}

}  // namespace relay
