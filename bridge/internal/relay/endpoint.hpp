// The relay's WebSocket address, built from the configured server URL and the machine token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errs/errs.hpp"

namespace relay {

// Where and what to dial: the server URL with its scheme mapped and the bridge's path and query.
struct Endpoint {
  std::string scheme;    // lower case; https became wss and http became ws, others unchanged;
                         // empty when the scheme or authority did not parse
  std::string host;      // host name or IP literal, without IPv6 brackets
  std::string hostPort;  // the URL's host part as written: host, and ":port" when one was given
                         // (empty when the scheme or authority did not parse)
  uint16_t port = 0;     // the given port, else 443 for wss and 80 for ws (0 for other schemes
                         // and for a port that is out of range)
  bool hasUserInfo = false;
  std::string target;  // "/ws/bridge?token=" and the percent-encoded token
};

// Parses the server URL and builds the endpoint for the token. Only the scheme and the authority
// (user information, host, port) are read, strictly; the path, query and fragment may hold
// anything, since the target replaces them. A URL without "scheme://" or whose scheme or authority
// does not parse gives an endpoint with no scheme and no host, which CheckDialable refuses as it
// refuses every other unusable URL. The result fails only for an exception such as running out of
// memory; the token never appears in an error.
errs::Result<Endpoint> BuildEndpoint(std::string_view serverURL, std::string_view token);

// Fails with "malformed ws or wss URL" unless the endpoint can be dialled: a URL that parsed,
// scheme ws or wss, no user information, a host without spaces or control characters, and a port in
// range.
errs::Error CheckDialable(const Endpoint& ep);

// The token as a query value: letters, digits and "-._~" verbatim, every other byte as %XX.
std::string EncodeQueryValue(std::string_view value);

}  // namespace relay
