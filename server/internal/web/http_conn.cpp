#include "web/http_conn.hpp"

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "auth/token.hpp"
#include "conns/bridge_conn.hpp"
#include "conns/page_conn.hpp"
#include "conns/refused_conn.hpp"
#include "logging/logging.hpp"
#include "logging/peer_text.hpp"
#include "net/await.hpp"
#include "protocol/json_string.hpp"
#include "web/assets.hpp"
#include "web/http_rules.hpp"
#include "web/login_body.hpp"
#include "web/site.hpp"

namespace web {
namespace {

namespace http = boost::beast::http;
using boost::asio::awaitable;
using Response = http::response<http::string_body>;

constexpr auto kFirstRequest = std::chrono::seconds(10);   // from accept to a whole request
constexpr auto kIdleKeepAlive = std::chrono::seconds(60);  // between requests
constexpr auto kWrite = std::chrono::seconds(10);
constexpr auto kHandshake = std::chrono::seconds(10);
constexpr auto kStoreLimit = std::chrono::seconds(15);
constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::size_t kBodyLimit = 8 * 1024;

std::string jsonError(std::string_view text) {
  std::string out = "{\"error\":";
  protocol::AppendQuoted(out, text);
  return out + "}";
}

}  // namespace

class HttpConn : public std::enable_shared_from_this<HttpConn> {
 public:
  HttpConn(Services& s, boost::asio::ip::tcp::socket socket)
      : s_(s), slot_(s.connections), deadline_(socket.get_executor()) {
    boost::system::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    if (!ec) {
      ip_ = peer.address().to_string();
      address_ = peer.address().is_v6() ? "[" + ip_ + "]:" : ip_ + ":";
      address_ += std::to_string(peer.port());
    } else {
      ip_ = address_ = "unknown";
    }
    overAddressCap_ = s.connectionsByAddress->Of(ip_) >= s.maxConnectionsPerAddress;
    if (!overAddressCap_) slot_.Also(s.connectionsByAddress, ip_);
    ws_ = std::make_unique<net::WebSocket>(std::move(socket), s.tls);
  }

  void Start() { boost::asio::co_spawn(deadline_.get_executor(), run(), boost::asio::detached); }

 private:
  awaitable<void> run() {
    auto self = shared_from_this();
    if (auto* tls = ws_->next_layer().Tls()) {
      arm(kHandshake);
      auto [ec] =
          co_await tls->async_handshake(boost::asio::ssl::stream_base::server, net::asTuple);
      disarm();
      if (ec) co_return close();
    }
    if (overAddressCap_) co_return co_await refuseOverCap();
    boost::beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      arm(first ? kFirstRequest : kIdleKeepAlive);
      auto [ec, n] = co_await http::async_read(ws_->next_layer(), buffer, parser, net::asTuple);
      disarm();
      if (ec) {
        if (ec == http::error::header_limit || ec == http::error::body_limit) {
          Response res{http::status::payload_too_large, 11};
          co_await send(prepare(res, jsonError("request too large"), false));
        }
        co_return close();
      }
      net::Request req = parser.release();
      if (auto refusal = hostRefusal(req))
        co_return co_await refuse(req, refusal->first, refusal->second);
      if (boost::beast::websocket::is_upgrade(req)) {
        co_await upgrade(std::move(req));
        co_return;
      }
      Response res = co_await handle(req);
      if (req.method() == http::verb::head) dropBody(res);
      if (!co_await send(std::move(res)) || !req.keep_alive()) co_return close();
    }
  }

  // A deadline for the step about to run: when it passes, the socket is closed and the step
  // fails. Handing the socket to a WebSocket connection leaves nothing here to close.
  void arm(std::chrono::steady_clock::duration d) {
    ++generation_;
    deadline_.expires_after(d);
    deadline_.async_wait([weak = weak_from_this(), g = generation_](boost::system::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (self && self->generation_ == g && self->ws_) self->ws_->next_layer().Close();
    });
  }
  void disarm() {
    ++generation_;
    deadline_.cancel();
  }
  void close() {
    disarm();
    if (ws_) ws_->next_layer().Close();
  }

  awaitable<bool> send(Response res) {
    arm(kWrite);
    auto [ec, n] = co_await http::async_write(ws_->next_layer(), res, net::asTuple);
    disarm();
    co_return !ec;
  }

  // The answer to a HEAD request: the headers a GET gets, its length included, and no body, which
  // the client would otherwise read as the start of the next response on the connection.
  static void dropBody(Response& res) {
    if (res.body().empty()) return;
    const std::size_t length = res.body().size();
    res.body().clear();
    res.content_length(length);
  }

  Response prepare(Response& res, std::string body, bool keepAlive) {
    res.set(http::field::server, "vellicor-relay");
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "no-referrer");
    res.set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
    if (s_.tls != nullptr) res.set(http::field::strict_transport_security, "max-age=31536000");
    res.body() = std::move(body);
    res.keep_alive(keepAlive);
    res.prepare_payload();
    return std::move(res);
  }

  Response reply(const net::Request& req, http::status status, std::string body) {
    Response res{status, req.version()};
    return prepare(res, std::move(body), req.keep_alive());
  }

  // Requests that change state must come from the relay's own pages when a browser sends them.
  bool originAllowed(const net::Request& req) const {
    auto origin = req.find(http::field::origin);
    if (origin == req.end()) return true;  // not a browser: no ambient cookie to abuse either
    return OriginIsSite(s_.site, origin->value());
  }

  // 400 for HTTP/1.1 without a Host, 421 for a Host that is not one of the relay's names.
  std::optional<std::pair<http::status, std::string>> hostRefusal(const net::Request& req) const {
    switch (
        CheckHost(s_.site, req.version(), req.count(http::field::host), req[http::field::host])) {
      case HostVerdict::Ok:
        return std::nullopt;
      case HostVerdict::Missing:
        return std::pair{http::status::bad_request, std::string("a Host header is required")};
      case HostVerdict::Misdirected:
        break;
    }
    return std::pair{http::status::misdirected_request,
                     "this is " + SiteURL(s_.site) + ", not the host asked for"};
  }

  // One address has as many connections open as it may: 429 without reading a request.
  awaitable<void> refuseOverCap() {
    auto now = std::chrono::steady_clock::now();
    if (now - s_.lastCapLog >= std::chrono::minutes(1)) {
      s_.lastCapLog = now;
      logging::Log("Refusing connections from " + ip_ + ": it has " +
                   std::to_string(s_.maxConnectionsPerAddress) +
                   " open (logged at most once a minute)");
    }
    Response res{http::status::too_many_requests, 11};
    res.set(http::field::retry_after, "10");
    co_await send(prepare(res, jsonError("too many connections from this address"), false));
    close();
  }

  std::optional<std::string> signedInUser(const net::Request& req) {
    auto cookie = CookieValue(req[http::field::cookie], kCookieName);
    if (!cookie) return std::nullopt;
    return s_.signIns.Use(*cookie, auth::SignIns::Clock::now());
  }

  awaitable<Response> handle(const net::Request& req) {
    std::string_view path = TargetPath(req.target());
    auto method = req.method();
    if (method != http::verb::get && method != http::verb::head && !originAllowed(req)) {
      co_return reply(req, http::status::forbidden, jsonError("forbidden"));
    }
    if (path == "/healthz") {
      if (method != http::verb::get && method != http::verb::head) co_return notAllowed(req);
      Response res = reply(req, http::status::ok, "ok\n");
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      co_return res;
    }
    if (path == "/login") {
      if (method != http::verb::post) co_return notAllowed(req);
      co_return co_await login(req);
    }
    if (path == "/logout") {
      if (method != http::verb::post) co_return notAllowed(req);
      if (!originAllowed(req))
        co_return reply(req, http::status::forbidden, jsonError("forbidden"));
      if (auto cookie = CookieValue(req[http::field::cookie], kCookieName)) {
        s_.signIns.End(*cookie);
      }
      Response res = reply(req, http::status::no_content, "");
      res.set(http::field::set_cookie, ClearedSessionCookie(s_.tls != nullptr));
      co_return res;
    }
    if (path == "/api/me") {
      if (method != http::verb::get) co_return notAllowed(req);
      auto user = signedInUser(req);
      if (!user) co_return reply(req, http::status::unauthorized, jsonError("not signed in"));
      std::string body = "{\"user\":";
      protocol::AppendQuoted(body, *user);
      body += "}";
      co_return reply(req, http::status::ok, std::move(body));
    }
    if (const Asset* asset = FindAsset(EmbeddedAssets(), req.target())) {
      if (method != http::verb::get && method != http::verb::head) co_return notAllowed(req);
      co_return serveAsset(req, *asset);
    }
    co_return reply(req, http::status::not_found, jsonError("not found"));
  }

  // One of the web terminal's files, or a 304 when the browser's copy is current. A HEAD request
  // gets this too, and loses the body on its way out.
  Response serveAsset(const net::Request& req, const Asset& asset) {
    bool current = NotModified(req[http::field::if_none_match], asset.etag);
    Response res = reply(req, current ? http::status::not_modified : http::status::ok,
                         current ? std::string() : std::string(asset.body));
    res.set(http::field::content_type, asset.contentType);
    res.set(http::field::cache_control, kAssetCacheControl);
    res.set(http::field::etag, asset.etag);
    res.set("Content-Security-Policy", kPagePolicy);
    if (current) res.erase(http::field::content_length);
    return res;
  }

  Response notAllowed(const net::Request& req) {
    return reply(req, http::status::method_not_allowed, jsonError("method not allowed"));
  }

  awaitable<Response> login(const net::Request& req) {
    if (!originAllowed(req)) co_return reply(req, http::status::forbidden, jsonError("forbidden"));
    std::string_view type = req[http::field::content_type];
    if (type.substr(0, type.find(';')) != "application/json") {
      co_return reply(req, http::status::unsupported_media_type,
                      jsonError("send the user and password as application/json"));
    }
    auto credentials = ParseLoginBody(req.body());
    if (!credentials) {
      co_return reply(req, http::status::bad_request,
                      jsonError("expected {\"user\": \"...\", \"password\": \"...\"}"));
    }
    std::string user = std::move(credentials->user);
    std::string password = credentials->password;
    OPENSSL_cleanse(credentials->password.data(), credentials->password.size());

    auto now = auth::RateLimit::Clock::now();
    if (!s_.loginsByAddress.Allows(ip_, now) || !s_.loginsByUser.Allows(user, now)) {
      auto wait =
          std::max(s_.loginsByAddress.RetryAfter(ip_, now), s_.loginsByUser.RetryAfter(user, now));
      auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
      logging::Log("Sign-in refused (too many failures): user " + logging::PeerText(user) +
                   " from " + address_);
      OPENSSL_cleanse(password.data(), password.size());
      Response res = reply(
          req, http::status::too_many_requests,
          jsonError("Too many failed sign-ins: try again in " + std::to_string(seconds) + " s"));
      res.set(http::field::retry_after, std::to_string(seconds));
      co_return res;
    }
    // Named, not a temporary: see Accounts::Call.
    auto check = [user, password](store::Store& st) mutable {
      auto r = st.VerifyPassword(user, password);
      OPENSSL_cleanse(password.data(), password.size());
      return r;
    };
    auto verdict = co_await s_.accounts.Call(std::move(check), kStoreLimit);
    OPENSSL_cleanse(password.data(), password.size());
    if (!verdict) {
      logging::Log("Cannot check a sign-in: " + verdict.error().Text());
      co_return reply(req, http::status::service_unavailable,
                      jsonError("the relay cannot check sign-ins right now"));
    }
    now = auth::RateLimit::Clock::now();
    if (!*verdict) {
      s_.loginsByAddress.Failed(ip_, now);
      s_.loginsByUser.Failed(user, now);
      logging::Log("Sign-in failed: user " + logging::PeerText(user) + " from " + address_);
      co_return reply(req, http::status::unauthorized, jsonError("Wrong user or password"));
    }
    auto cookie = s_.signIns.Begin(user, auth::SignIns::Clock::now());
    if (!cookie) {
      co_return reply(req, http::status::service_unavailable, jsonError("cannot sign in now"));
    }
    logging::Log("Signed in: user " + logging::PeerText(user) + " from " + address_);
    std::string body = "{\"user\":";
    protocol::AppendQuoted(body, user);
    body += "}";
    Response res = reply(req, http::status::ok, std::move(body));
    res.set(http::field::set_cookie, SessionCookie(*cookie, s_.tls != nullptr));
    co_return res;
  }

  awaitable<void> refuse(const net::Request& req, http::status status, std::string text) {
    Response res{status, req.version()};
    co_await send(prepare(res, jsonError(text), false));
    close();
  }

  awaitable<void> upgrade(net::Request req) {
    BridgeTarget bridge = ParseBridgeTarget(req.target());
    if (bridge.isBridge) co_return co_await upgradeBridge(std::move(req), bridge.token);
    if (TargetPath(req.target()) == "/ws/client") co_return co_await upgradePage(std::move(req));
    co_await refuse(req, http::status::not_found, "not found");
  }

  awaitable<void> upgradeBridge(net::Request req, std::string token) {
    // A bridge sends no Origin; a page that tries this address is refused like any other.
    if (!originAllowed(req)) {
      OPENSSL_cleanse(token.data(), token.size());
      co_return co_await refuse(req, http::status::forbidden, "cross-origin request refused");
    }
    auto now = auth::RateLimit::Clock::now();
    if (!s_.tokensByAddress.Allows(ip_, now)) {
      co_return co_await refuse(req, http::status::too_many_requests, "too many unknown tokens");
    }
    std::optional<store::Machine> machine;
    if (token.size() == auth::kTokenChars) {
      auto find = [token](store::Store& st) { return st.FindMachineByToken(token); };
      auto found = co_await s_.accounts.Call(std::move(find), kStoreLimit);
      if (!found) {
        logging::Log("Cannot check a bridge's token: " + found.error().Text());
        co_return co_await refuse(req, http::status::service_unavailable, "try again later");
      }
      machine = std::move(*found);
    }
    OPENSSL_cleanse(token.data(), token.size());
    if (!machine) {
      s_.tokensByAddress.Failed(ip_, auth::RateLimit::Clock::now());
      logging::Log("Bridge refused from " + address_ + ": unknown machine token");
      co_return co_await refuse(req, http::status::unauthorized, "unknown machine token");
    }
    if (!s_.router.AdmitBridge(machine->id)) {
      logging::Log("Bridge refused from " + address_ + ": machine " +
                   logging::PeerText(machine->name) +
                   " is connected and was replaced less than a minute ago (do two machines share "
                   "its token?)");
      co_return co_await refuse(req, http::status::conflict, "this machine is already connected");
    }
    hub::MachineRecord record{machine->id, machine->name, machine->owner, machine->lastSeen};
    auto conn = std::make_shared<conns::BridgeConn>(std::move(ws_), s_.router, std::move(record),
                                                    address_, std::move(slot_));
    conn->Start(std::move(req));
  }

  awaitable<void> upgradePage(net::Request req) {
    if (!OriginIsSite(s_.site, req[http::field::origin])) {
      logging::Log("Page refused from " + address_ + ": origin " +
                   logging::PeerText(req[http::field::origin]) + " is not this relay's");
      co_return co_await refuse(req, http::status::forbidden, "cross-origin request refused");
    }
    auto user = signedInUser(req);
    if (!user) co_return co_await refuse(req, http::status::unauthorized, "not signed in");
    if (s_.socketsByUser->Of(*user) >= s_.maxSocketsPerUser) {
      auto now = std::chrono::steady_clock::now();
      if (now - s_.lastCapLog >= std::chrono::minutes(1)) {
        s_.lastCapLog = now;
        logging::Log("Page refused from " + address_ + ": user " + logging::PeerText(*user) +
                     " has " + std::to_string(s_.maxSocketsPerUser) +
                     " sockets open (logged at most once a minute)");
      }
      auto refused = std::make_shared<conns::RefusedConn>(
          std::move(ws_), 1008, "too many sockets for this user", std::move(slot_));
      refused->Start(std::move(req));
      co_return;
    }
    slot_.Also(s_.socketsByUser, *user);
    auto conn = std::make_shared<conns::PageConn>(std::move(ws_), s_.router, std::move(*user),
                                                  address_, std::move(slot_));
    conn->Start(std::move(req));
  }

  Services& s_;
  conns::Slot slot_;
  boost::asio::steady_timer deadline_;
  std::uint64_t generation_ = 0;
  std::unique_ptr<net::WebSocket> ws_;  // until handed to a WebSocket connection
  std::string ip_;
  std::string address_;
  bool overAddressCap_ = false;
};

void ServeConnection(Services& services, boost::asio::ip::tcp::socket socket) {
  std::make_shared<HttpConn>(services, std::move(socket))->Start();
}

}  // namespace web
