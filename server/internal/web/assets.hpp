// The web terminal's files, embedded in the relay at build time (cmake/embed_assets.cmake turns
// web/ and the xterm.js files it uses into a generated source), and the rules for serving them:
// which file a path names, whether a browser's copy is current, and the headers they go with.
#pragma once

#include <span>
#include <string_view>

namespace web {

struct Asset {
  std::string_view path;         // the URL path it is served at ("/" for the page)
  std::string_view contentType;  // with its charset where it is text
  std::string_view etag;         // quoted, from the file's SHA-256
  std::string_view body;
};

// Every embedded file (generated at build time).
std::span<const Asset> EmbeddedAssets();

// The file served at a request target's path (the query is ignored), or null: exact paths only,
// so nothing outside the embedded set can ever be named.
const Asset* FindAsset(std::span<const Asset> assets, std::string_view target);

// Whether an If-None-Match header names the asset's ETag (a list of tags, or "*"): the browser's
// copy is current and a 304 will do.
bool NotModified(std::string_view ifNoneMatch, std::string_view etag);

// The policy the page and its files are served with: scripts, styles, images and fonts only
// from the relay itself, no inline script or style, sockets only back to the relay, never in a
// frame. xterm.js's stylesheets are handed to the document as constructed style sheets by the
// page (web/src/styles.js), which this policy allows.
inline constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// The page is checked again on every load (it names the current scripts); the scripts and
// styles too, since their paths stay the same across versions of the relay: a 304 costs little.
inline constexpr std::string_view kAssetCacheControl = "no-cache";

}  // namespace web
