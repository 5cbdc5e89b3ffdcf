// The relay's own name: the public URL people open (-public-url), and which Origin and Host
// values name it. A request's Host must name the relay, or it was meant for another server (or
// arrives by a rebound DNS name); a browser's state-changing request must carry the public
// URL's origin exactly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"

namespace web {

struct HostPort {
  std::string host;  // lower case; an IPv6 address in brackets
  std::uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};

struct Site {
  std::string scheme;             // "http" or "https"
  HostPort origin;                // the public URL's host and port (default ports filled in)
  std::vector<HostPort> aliases;  // further names a Host may use: localhost and the loopback
                                  // address, with the listener's port, on a loopback listener
};

// The site for a -public-url value (empty: scheme://listenHost:listenPort). listenHost is the IP
// address listened on, empty for every address; loopback adds the aliases. A URL that is not
// http or https, or has userinfo, a path other than "/", a query or a fragment, is an error that
// says so.
errs::Result<Site> MakeSite(std::string_view publicUrl, bool tls, std::string_view listenHost,
                            std::uint16_t listenPort);

// The public URL as shown: scheme://host[:port], the port left out when it is the default.
std::string SiteURL(const Site& site);

// Whether an Origin header is exactly the site's origin (scheme, host and port; the case of the
// scheme and host and a default port written out do not matter). "null" and anything with a
// path, userinfo, query or fragment never is.
bool OriginIsSite(const Site& site, std::string_view origin);

// What a request's Host header says about it.
enum class HostVerdict {
  Ok,
  Missing,      // HTTP/1.1 without Host (or with an empty or repeated one): 400
  Misdirected,  // names another server: 421
};
// count is how many Host fields the request has; HTTP/1.0 may leave it out.
HostVerdict CheckHost(const Site& site, unsigned httpVersion, std::size_t count,
                      std::string_view host);

}  // namespace web
