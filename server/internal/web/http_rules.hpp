// The small HTTP rules of the relay, kept apart from the sockets so they can be tested alone:
// reading a cookie, checking that a request comes from the relay's own pages, and reading a
// bridge's token from its upgrade target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace web {

inline constexpr std::string_view kCookieName = "vellicor_session";

// The value of the named cookie in a Cookie header, if it is there exactly once.
std::optional<std::string> CookieValue(std::string_view header, std::string_view name);

// The Set-Cookie value that starts a sign-in (Secure when the relay serves TLS), and the one
// that ends it.
std::string SessionCookie(std::string_view value, bool secure);
std::string ClearedSessionCookie(bool secure);

// Whether an Origin header names the same host (and port) as the Host header: the request was
// made by a page the relay served, not by another site. Compared without regard to case; a
// missing or "null" origin never matches.
bool SameOrigin(std::string_view origin, std::string_view host);

// For GET /ws/bridge?token=T: true and the token when the target's path is exactly /ws/bridge;
// the token is empty when the query holds none.
struct BridgeTarget {
  bool isBridge = false;
  std::string token;
};
BridgeTarget ParseBridgeTarget(std::string_view target);

// The target's path, without its query.
std::string_view TargetPath(std::string_view target);

// For GET /ws/client: whether the page asks for its output in binary messages (binary=1).
bool PageAsksBinary(std::string_view target);

}  // namespace web
