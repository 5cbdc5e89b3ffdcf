// Fuzzes the relay's HTTP rules on their own: a public URL, then an Origin, a Host, a Cookie
// header and a request target, one a line. A site always accepts its own origin and host.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/fuzz_input.hpp"
#include "web/http_rules.hpp"
#include "web/site.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::SplitLines(fuzz::AsText(data, size), 5);
  const auto& [publicUrl, origin, host, cookie, target] =
      std::tie(parts[0], parts[1], parts[2], parts[3], parts[4]);

  auto value = web::CookieValue(cookie, web::kCookieName);
  if (value) fuzz::Require(value->size() <= cookie.size(), "a cookie comes from its header");
  auto bridge = web::ParseBridgeTarget(target);
  fuzz::Require(bridge.token.size() <= target.size(), "a token comes from its target");
  fuzz::Require(web::TargetPath(target).size() <= target.size(), "a path is part of its target");
  (void)web::SameOrigin(origin, host);

  for (const char* listen : {"127.0.0.1", "::1", "192.0.2.7"}) {
    auto site = web::MakeSite(publicUrl, size % 2 == 1, listen, 8080);
    if (!site) {
      fuzz::Require(!site.error().Text().empty(), "a refused URL says why");
      continue;
    }
    (void)web::OriginIsSite(*site, origin);
    (void)web::CheckHost(*site, 11, 1, host);
    fuzz::Require(web::OriginIsSite(*site, web::SiteURL(*site)), "the site's own origin");
    const std::string own = site->origin.host + ":" + std::to_string(site->origin.port);
    fuzz::Require(web::CheckHost(*site, 11, 1, own) == web::HostVerdict::Ok, "the site's own host");
    fuzz::Require(web::CheckHost(*site, 11, 0, "") == web::HostVerdict::Missing,
                  "HTTP/1.1 names a host");
  }
  return 0;
}
