// Proxy selection: which environment variable names the proxy, and when NO_PROXY or a loopback
// host means dialling directly.
#include "relay/proxy.hpp"

#include "relay/ascii.hpp"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

namespace relay {
namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// "example.com." and "example.com" name the same host.
std::string_view withoutTrailingDot(std::string_view s) {
  if (s.size() > 1 && s.back() == '.') s.remove_suffix(1);
  return s;
}

std::optional<uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// An IP address as bytes; IPv4-mapped IPv6 addresses are kept as IPv4 so both spellings match.
struct IP {
  bool v4 = true;
  std::array<unsigned char, 16> bytes{};
  size_t size() const { return v4 ? 4 : 16; }
  bool operator==(const IP&) const = default;
};

std::optional<IP> parseIP(std::string_view s) {
  IP ip;
  if (auto v4 = boost::urls::parse_ipv4_address(s)) {
    auto b = v4->to_bytes();
    std::copy(b.begin(), b.end(), ip.bytes.begin());
    return ip;
  }
  auto v6 = boost::urls::parse_ipv6_address(s);
  if (!v6) return std::nullopt;
  auto b = v6->to_bytes();
  if (v6->is_v4_mapped()) {
    std::copy(b.begin() + 12, b.end(), ip.bytes.begin());
    return ip;
  }
  ip.v4 = false;
  std::copy(b.begin(), b.end(), ip.bytes.begin());
  return ip;
}

bool isLoopbackIP(const IP& ip) {
  if (ip.v4) return ip.bytes[0] == 127;
  static constexpr std::array<unsigned char, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kV6Loopback;
}

// Whether ip lies in the network "address/bits"; false for an entry that is no valid CIDR.
bool cidrContains(std::string_view cidr, const IP& ip) {
  auto slash = cidr.find('/');
  auto net = parseIP(cidr.substr(0, slash));
  auto bits = parsePort(cidr.substr(slash + 1));
  if (!net || !bits || net->v4 != ip.v4 || *bits > net->size() * 8) return false;
  size_t whole = *bits / 8;
  if (!std::equal(net->bytes.begin(), net->bytes.begin() + whole, ip.bytes.begin())) return false;
  unsigned rest = *bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (net->bytes[whole] & mask) == (ip.bytes[whole] & mask);
}

// Splits "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 literal; nullopt when the entry
// carries a port that is not a number.
struct HostPort {
  std::string_view host;
  std::optional<uint16_t> port;
};

std::optional<HostPort> splitHostPort(std::string_view entry) {
  if (entry.starts_with('[')) {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    HostPort hp{entry.substr(1, close - 1), std::nullopt};
    auto rest = entry.substr(close + 1);
    if (rest.empty()) return hp;
    if (!rest.starts_with(':') || !(hp.port = parsePort(rest.substr(1)))) return std::nullopt;
    return hp;
  }
  auto colon = entry.find(':');
  // No colon, or several: a plain name, or an IPv6 literal written without brackets.
  if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos) {
    return HostPort{entry, std::nullopt};
  }
  auto port = parsePort(entry.substr(colon + 1));
  if (!port) return std::nullopt;
  return HostPort{entry.substr(0, colon), port};
}

// Domain entries, following the common practice of curl and wget:
//   "example.com"   matches example.com and every subdomain (x.example.com, a.b.example.com);
//   ".example.com"  matches the same: a leading dot is usually written to mean the whole domain;
//   "*.example.com" matches subdomains only, since the wildcard asks for one explicitly.
bool domainMatches(std::string_view pattern, std::string_view host) {
  bool subdomainsOnly = false;
  if (pattern.starts_with("*.")) {
    pattern.remove_prefix(2);
    subdomainsOnly = true;
  } else if (pattern.starts_with('.')) {
    pattern.remove_prefix(1);
  }
  pattern = withoutTrailingDot(pattern);
  if (pattern.empty()) return false;
  if (host == pattern) return !subdomainsOnly;
  return host.size() > pattern.size() && host.ends_with(pattern) &&
         host[host.size() - pattern.size() - 1] == '.';
}

bool entryMatches(std::string_view entry, std::string_view host, const std::optional<IP>& hostIP,
                  uint16_t port) {
  if (entry == "*") return true;
  if (entry.find('/') != std::string_view::npos) return hostIP && cidrContains(entry, *hostIP);
  auto hp = splitHostPort(entry);
  if (!hp || (hp->port && *hp->port != port)) return false;
  if (auto entryIP = parseIP(hp->host)) return hostIP && *entryIP == *hostIP;
  return !hostIP && domainMatches(hp->host, host);
}

std::string firstSet(const Getenv& getenv, std::string_view upper, std::string_view lowerName) {
  for (auto name : {upper, lowerName}) {
    if (auto v = getenv(name); v && !trim(*v).empty()) return std::string(trim(*v));
  }
  return {};
}

bool isLoopbackHost(std::string_view host) {
  if (AsciiLower(host) == "localhost") return true;
  auto ip = parseIP(host);
  return ip && isLoopbackIP(*ip);
}

uint16_t defaultProxyPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "socks5" || scheme == "socks5h") return 1080;
  return 0;
}

errs::Error invalidProxy(std::string_view why) {
  return errs::Error::New("proxy: invalid proxy URL: " + std::string(why));
}

errs::Result<ProxyURL> parseProxy(std::string value) {
  // "host:port" would otherwise parse as the scheme "host"; a value without "://" is a plain
  // address of an HTTP proxy.
  if (value.find("://") == std::string::npos) value = "http://" + value;
  auto parsed = boost::urls::parse_uri(value);
  if (!parsed) return invalidProxy(parsed.error().message());
  const boost::urls::url_view& u = *parsed;

  ProxyURL proxy;
  proxy.scheme = AsciiLower(u.scheme());
  if (proxy.scheme != "http" && proxy.scheme != "socks5" && proxy.scheme != "socks5h") {
    return errs::Error::New("proxy: unknown scheme: " + proxy.scheme);
  }
  proxy.host = u.host_address();
  if (proxy.host.empty()) return invalidProxy("missing host");
  if (u.port().empty()) {
    proxy.port = defaultProxyPort(proxy.scheme);
  } else if (auto port = parsePort(u.port()); port && *port != 0) {
    proxy.port = *port;
  } else {
    return invalidProxy("bad port");
  }
  if (u.has_userinfo()) proxy.user = u.user();
  if (u.has_password()) proxy.password = u.password();
  return proxy;
}

}  // namespace

Getenv ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

bool NoProxyMatches(std::string_view noProxy, std::string_view host, uint16_t port) {
  std::string h = AsciiLower(withoutTrailingDot(host));
  auto hostIP = parseIP(h);
  while (!noProxy.empty()) {
    auto comma = noProxy.find(',');
    std::string entry = AsciiLower(trim(noProxy.substr(0, comma)));
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    if (!entry.empty() && entryMatches(entry, h, hostIP, port)) return true;
  }
  return false;
}

errs::Result<std::optional<ProxyURL>> ProxyFor(const Getenv& getenv, const Endpoint& ep) {
  try {
    // An endpoint that cannot be dialled needs no proxy: its own error is the one to report.
    if (CheckDialable(ep)) return std::optional<ProxyURL>();
    std::string value;
    if (ep.scheme == "ws") {
      value = firstSet(getenv, "HTTP_PROXY", "http_proxy");
    } else if (ep.scheme == "wss") {
      value = firstSet(getenv, "HTTPS_PROXY", "https_proxy");
    }
    if (value.empty() || isLoopbackHost(ep.host)) return std::optional<ProxyURL>();
    if (NoProxyMatches(firstSet(getenv, "NO_PROXY", "no_proxy"), ep.host, ep.port)) {
      return std::optional<ProxyURL>();
    }
    auto proxy = parseProxy(std::move(value));
    if (!proxy) return proxy.error();
    return std::optional<ProxyURL>(std::move(*proxy));
  } catch (const std::exception& e) {
    return errs::Error::Wrap("proxy", errs::Error::New(e.what()));
  }
}

}  // namespace relay
