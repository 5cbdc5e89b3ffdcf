// Fuzzes the road from configuration to dial address: the server URL and token to the endpoint,
// and the proxy chosen for it from the environment. Input lines: server URL, token, the value of
// the proxy variables, the value of NO_PROXY.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/fuzz_input.hpp"
#include "relay/ascii.hpp"
#include "relay/endpoint.hpp"
#include "relay/proxy.hpp"

namespace {

using fuzz::Require;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The token back out of the target's query, which may hold only unreserved characters and %XX.
std::optional<std::string> tokenOf(std::string_view target) {
  constexpr std::string_view kStart = "/ws/bridge?token=";
  if (!target.starts_with(kStart)) return std::nullopt;
  target.remove_prefix(kStart.size());
  std::string token;
  for (size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    if (c == '%') {
      if (i + 2 >= target.size()) return std::nullopt;
      const int hi = hexValue(target[i + 1]), lo = hexValue(target[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      token += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_' || c == '~') {
      token += c;
    } else {
      return std::nullopt;
    }
  }
  return token;
}

bool plain(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

void checkProxy(const relay::Getenv& env, const relay::Endpoint& ep) {
  auto proxy = relay::ProxyFor(env, ep);
  if (!proxy) {
    Require(proxy.error().Text().starts_with("proxy: "), "proxy errors name the proxy");
    return;
  }
  if (!*proxy) return;
  const relay::ProxyURL& p = **proxy;
  Require(p.scheme == "http" || p.scheme == "socks5" || p.scheme == "socks5h",
          "a chosen proxy has a known scheme");
  Require(!p.host.empty() && p.port != 0, "a chosen proxy has a host and a port");
  Require(!p.password || p.user, "a password comes with a user");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto lines = fuzz::SplitLines(fuzz::AsText(data, size), 4);
  const std::string proxyValue(lines[2]), noProxy(lines[3]);
  const relay::Getenv env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "HTTP_PROXY" || name == "HTTPS_PROXY") return proxyValue;
    if (name == "NO_PROXY") return noProxy;
    return std::nullopt;
  };

  // The proxy value on its own, for an endpoint that no NO_PROXY rule or loopback rule keeps
  // direct unless the input says so.
  relay::Endpoint fixed;
  fixed.scheme = "wss";
  fixed.host = "relay.example";
  fixed.hostPort = "relay.example";
  fixed.port = 443;
  checkProxy(env, fixed);

  auto ep = relay::BuildEndpoint(lines[0], lines[1]);
  if (!ep) {
    Require(!ep.error().Text().empty(), "a failed URL says why");
    return 0;
  }
  auto token = tokenOf(ep->target);
  Require(token && *token == lines[1], "the target carries the token, escaped");
  if (!relay::CheckDialable(*ep)) {
    Require(ep->scheme == "ws" || ep->scheme == "wss", "only ws and wss are dialled");
    Require(!ep->hasUserInfo, "a URL with user information is not dialled");
    Require(!ep->host.empty() && plain(ep->host), "a dialled host is plain");
    Require(ep->port != 0, "a dialled port is set");
    checkProxy(env, *ep);
    if (relay::AsciiLower(ep->host) == "localhost") {
      auto proxy = relay::ProxyFor(env, *ep);
      Require(proxy.ok() && !*proxy, "localhost is always dialled directly");
    }
  }
  return 0;
}
