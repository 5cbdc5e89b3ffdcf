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

// "scheme://authority": the URL up to the end of its authority, or empty when it does not start
// with a scheme, a colon and "//". Cut by hand because Boost.URL refuses a whole URL whose path or
// query holds a character RFC 3986 does not allow there (" ", "{", "|"), and both are replaced.
std::string_view schemeAndAuthority(std::string_view url) {
  auto schemeEnd = url.find_first_of(":/?#");
  if (schemeEnd == std::string_view::npos || url[schemeEnd] != ':' ||
      url.substr(schemeEnd + 1, 2) != "//") {
    return {};
  }
  return url.substr(0, url.find_first_of("/?#", schemeEnd + 3));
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
    Endpoint ep;
    // The path and query of the server URL are replaced, not extended.
    ep.target = "/ws/bridge?token=" + EncodeQueryValue(token);
    // Scheme and authority are judged strictly by the URI grammar; a URL that fails it keeps the
    // empty scheme and host, which CheckDialable refuses. Boost.URL 1.81 ends the authority at
    // the first character it cannot take and reads the rest as a path without "/" ("host:port"
    // gives host "host" and path "port"): the text handed to it must be authority to the end. An
    // IPvFuture literal ("[v1.x]") names no address that can be dialled.
    auto parsed = boost::urls::parse_uri(schemeAndAuthority(serverURL));
    if (!parsed || !parsed->encoded_path().empty() ||
        parsed->host_type() == boost::urls::host_type::ipvfuture) {
      return ep;
    }
    const boost::urls::url_view& u = *parsed;

    ep.scheme = mapScheme(AsciiLower(u.scheme()));
    ep.host = u.host_address();
    ep.hostPort = u.encoded_host_and_port();
    // An empty port ("host:") counts as none given, as it does for most URL users.
    ep.port = u.port().empty() ? defaultPort(ep.scheme) : explicitPort(u.port());
    ep.hasUserInfo = u.has_userinfo();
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
