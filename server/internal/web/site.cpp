#include "web/site.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <optional>

namespace web {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::uint16_t defaultPort(std::string_view scheme) {
  return scheme == "https" ? 443 : 80;
}

// The host and port of an authority (a Host header or a URL's), in one spelling: lower case,
// IP addresses as Boost.Asio writes them, the scheme's port when none is given. Nothing when it
// has userinfo, a percent-encoded or empty host, or a port out of range.
std::optional<HostPort> hostPort(const boost::urls::authority_view& a, std::string_view scheme) {
  if (a.has_userinfo() || a.encoded_host().empty()) return std::nullopt;
  HostPort out;
  switch (a.host_type()) {
    case boost::urls::host_type::ipv4:
      out.host = a.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      out.host = "[" + a.host_ipv6_address().to_string() + "]";
      break;
    case boost::urls::host_type::name:
      if (a.encoded_host().find('%') != std::string_view::npos) return std::nullopt;
      out.host = lower(a.encoded_host());
      break;
    default:
      return std::nullopt;
  }
  std::string_view port = a.port();
  if (port.empty()) {
    out.port = defaultPort(scheme);
    return out;
  }
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535) {
    return std::nullopt;
  }
  out.port = static_cast<std::uint16_t>(p);
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

errs::Result<Site> MakeSite(std::string_view publicUrl, bool tls, std::string_view listenHost,
                            std::uint16_t listenPort) {
  boost::system::error_code bad;
  auto listenAddress = boost::asio::ip::make_address(std::string(listenHost), bad);
  const bool everyAddress = listenHost.empty() || (!bad && listenAddress.is_unspecified());
  Site site;
  if (publicUrl.empty()) {
    if (everyAddress) {
      return errs::Error::New(
          "-public-url is needed when listening on every address: give the address people "
          "open, e.g. -public-url https://relay.example.org");
    }
    site.scheme = tls ? "https" : "http";
    site.origin.host =
        listenAddress.is_v6() ? "[" + listenAddress.to_string() + "]" : listenAddress.to_string();
    site.origin.port = listenPort;
  } else {
    const std::string shown(publicUrl);
    auto url = boost::urls::parse_absolute_uri(publicUrl);
    if (!url) return errs::Error::New("-public-url \"" + shown + "\" is not a URL");
    site.scheme = lower(url->scheme());
    if (site.scheme != "http" && site.scheme != "https") {
      return errs::Error::New("-public-url \"" + shown + "\" must start with http:// or https://");
    }
    if (!url->has_authority() || url->has_userinfo() || url->has_query() || url->has_fragment() ||
        (!url->encoded_path().empty() && url->encoded_path() != "/")) {
      return errs::Error::New("-public-url \"" + shown +
                              "\" must be scheme://host[:port] alone, without a user, path, "
                              "query or fragment");
    }
    auto origin = hostPort(url->authority(), site.scheme);
    if (!origin) {
      return errs::Error::New("-public-url \"" + shown + "\" has no usable host and port");
    }
    site.origin = *origin;
  }
  if (!everyAddress && listenAddress.is_loopback()) {
    std::string address =
        listenAddress.is_v6() ? "[" + listenAddress.to_string() + "]" : listenAddress.to_string();
    site.aliases.push_back({"localhost", listenPort});
    site.aliases.push_back({address, listenPort});
  }
  return site;
}

std::string SiteURL(const Site& site) {
  std::string out = site.scheme + "://" + site.origin.host;
  if (site.origin.port != defaultPort(site.scheme)) out += ":" + std::to_string(site.origin.port);
  return out;
}

bool OriginIsSite(const Site& site, std::string_view origin) {
  const std::string text = trim(origin);  // the parsed view refers to it
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url || !url->has_authority()) return false;
  if (url->has_query() || url->has_fragment() || !url->encoded_path().empty()) return false;
  std::string scheme = lower(url->scheme());
  if (scheme != site.scheme) return false;
  auto hp = hostPort(url->authority(), scheme);
  return hp && *hp == site.origin;
}

HostVerdict CheckHost(const Site& site, unsigned httpVersion, std::size_t count,
                      std::string_view host) {
  if (count == 0) return httpVersion >= 11 ? HostVerdict::Missing : HostVerdict::Ok;
  std::string value = trim(host);
  if (count > 1 || value.empty()) return HostVerdict::Missing;
  auto authority = boost::urls::parse_authority(value);
  if (!authority) return HostVerdict::Misdirected;
  // A Host names the server, not the scheme: its missing port is the public URL's default for
  // the public name, and must be written out for the listener's own names.
  auto hp = hostPort(*authority, site.scheme);
  if (!hp) return HostVerdict::Misdirected;
  if (*hp == site.origin) return HostVerdict::Ok;
  for (const auto& alias : site.aliases) {
    if (*hp == alias) return HostVerdict::Ok;
  }
  return HostVerdict::Misdirected;
}

}  // namespace web
