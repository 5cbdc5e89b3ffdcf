/*
 * Picks the embedded file for a request path and decides whether the browser's cached copy still
 * matches its ETag.
 */
#include "web/assets.hpp"

#include "web/http_rules.hpp"

namespace web {

const Asset* FindAsset(std::span<const Asset> assets, std::string_view target) {
  std::string_view path = TargetPath(target);
  for (const Asset& a : assets) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

bool NotModified(std::string_view ifNoneMatch, std::string_view etag) {
  while (!ifNoneMatch.empty()) {
    auto comma = ifNoneMatch.find(',');
    // Without a comma, find gives npos and substr takes the whole rest as the last tag.
    std::string_view tag = ifNoneMatch.substr(0, comma);
    ifNoneMatch =
        comma == std::string_view::npos ? std::string_view() : ifNoneMatch.substr(comma + 1);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag.starts_with("W/")) tag.remove_prefix(2);  // a weak match is enough for a GET
    // Empty entries between commas match nothing; `W/"x"` matches `"x"` once its prefix is gone.
    if (tag == "*" || (!tag.empty() && tag == etag)) return true;
  }
  return false;
}

}  // namespace web
