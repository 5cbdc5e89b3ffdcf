#include "web/http_rules.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace web {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto la = static_cast<unsigned char>(a[i]);
    auto lb = static_cast<unsigned char>(b[i]);
    // ASCII letters only: 'H' (72) becomes 'h' (104), other bytes compare as they are.
    if (la >= 'A' && la <= 'Z') la += 32;
    if (lb >= 'A' && lb <= 'Z') lb += 32;
    if (la != lb) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> CookieValue(std::string_view header, std::string_view name) {
  std::optional<std::string> found;
  while (!header.empty()) {
    auto end = header.find(';');
    std::string_view pair = trim(header.substr(0, end));
    // With no further ';' the rest becomes empty, which ends the loop.
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    auto eq = pair.find('=');
    // Names match case-sensitively; a piece without '=' is skipped.
    if (eq == std::string_view::npos || trim(pair.substr(0, eq)) != name) continue;
    if (found) return std::nullopt;  // twice: a cookie planted beside ours; trust neither
    std::string_view value = trim(pair.substr(eq + 1));
    // The length check keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    found = std::string(value);
  }
  return found;
}

std::string SessionCookie(std::string_view value, bool secure) {
  std::string c(kCookieName);
  c += '=';
  c += value;
  // The browser keeps it a day; the relay ends it after a day without use either way.
  c += "; Path=/; Max-Age=86400; HttpOnly; SameSite=Strict";
  if (secure) c += "; Secure";
  return c;
}

std::string ClearedSessionCookie(bool secure) {
  std::string c(kCookieName);
  // Name and Path must equal those of SessionCookie, or the browser would keep the old cookie.
  c += "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
  if (secure) c += "; Secure";
  return c;
}

bool SameOrigin(std::string_view origin, std::string_view host) {
  // "null" has no scheme, so it fails to parse here.
  auto url = boost::urls::parse_absolute_uri(origin);
  if (!url || host.empty()) return false;
  if (url->scheme() != "http" && url->scheme() != "https") return false;
  // An origin is scheme, host and port only.
  if (url->has_userinfo() || !url->encoded_path().empty() || url->has_query() ||
      url->has_fragment()) {
    return false;
  }
  return equalFold(url->encoded_authority(), trim(host));
}

std::string_view TargetPath(std::string_view target) {
  return target.substr(0, target.find('?'));
}

bool PageAsksBinary(std::string_view target) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return false;
  auto it = url->params().find("binary");
  return it != url->params().end() && (*it).has_value && (*it).value == "1";
}

BridgeTarget ParseBridgeTarget(std::string_view target) {
  BridgeTarget out;
  if (TargetPath(target) != "/ws/bridge") return out;
  out.isBridge = true;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = target.substr(q + 1);
  // The bridge writes "token=" and the token as it is; a token has only URL-safe characters.
  while (!query.empty()) {
    // Takes one parameter at a time and stops at the first token: "a=1&token=T" skips "a=1" and
    // yields "T".
    auto end = query.find('&');
    std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (pair.starts_with("token=")) {
      out.token = std::string(pair.substr(6));
      break;
    }
  }
  return out;
}

}  // namespace web
