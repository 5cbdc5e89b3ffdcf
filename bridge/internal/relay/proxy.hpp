// Choosing the proxy for a relay endpoint from the standard proxy environment variables.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "errs/errs.hpp"
#include "relay/endpoint.hpp"

namespace relay {

// A proxy to tunnel through; user and password are already percent-decoded.
struct ProxyURL {
  std::string scheme;  // lower case: "http", "socks5", "socks5h", or anything else given
  std::string host;    // without IPv6 brackets
  uint16_t port = 0;   // the given port, else 80 for http and 1080 for socks5/socks5h
  std::optional<std::string> user;
  std::optional<std::string> password;
};

// Reads one environment variable; nullopt when it is not set.
using Getenv = std::function<std::optional<std::string>(std::string_view)>;

// Reads the process's real environment.
Getenv ProcessEnv();

// The proxy the endpoint is to be dialled through, or nullopt to dial directly. ws uses
// HTTP_PROXY (else http_proxy), wss uses HTTPS_PROXY (else https_proxy); NO_PROXY (else no_proxy)
// lists exceptions, and localhost and loopback literals always go direct, as does an endpoint that
// CheckDialable refuses (Dial reports it). A value without "://" is an HTTP proxy's address. A
// scheme other than http, socks5 or socks5h fails here already with "proxy: unknown scheme: ...",
// before anything is dialled. Errors never quote the proxy value, which may hold a password.
errs::Result<std::optional<ProxyURL>> ProxyFor(const Getenv& getenv, const Endpoint& ep);

// Whether host:port is exempted by a NO_PROXY list. The host is a name or an IP literal without
// brackets.
bool NoProxyMatches(std::string_view noProxy, std::string_view host, uint16_t port);

}  // namespace relay
