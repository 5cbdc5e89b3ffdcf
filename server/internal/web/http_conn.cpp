#include "web/http_conn.hpp"

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "auth/token.hpp"
#include "conns/bridge_conn.hpp"
#include "conns/page_conn.hpp"
#include "logging/logging.hpp"
#include "logging/peer_text.hpp"
#include "net/await.hpp"
#include "protocol/json_string.hpp"
#include "web/assets.hpp"
#include "web/http_rules.hpp"
#include "web/sign_in_check.hpp"

namespace web {
namespace {

namespace http = boost::beast::http;
namespace json = boost::json;
using boost::asio::awaitable;
using Response = http::response<http::string_body>;

constexpr auto kFirstRequest = std::chrono::seconds(10);   // from accept to a whole request
constexpr auto kIdleKeepAlive = std::chrono::seconds(60);  // between requests
constexpr auto kWrite = std::chrono::seconds(10);
constexpr auto kHandshake = std::chrono::seconds(10);
constexpr auto kStoreLimit = std::chrono::seconds(15);
constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::size_t kBodyLimit = 8 * 1024;
constexpr std::size_t kMaxUserName = 256;
constexpr std::size_t kMaxPassword = 1024;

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
      peer_ = Unmapped(peer.address());
      ip_ = AddressKey(peer_);
      std::string shown = peer_.to_string();
      peerAddress_ = peer_.is_v6() ? "[" + shown + "]:" : shown + ":";
      peerAddress_ += std::to_string(peer.port());
    } else {
      ip_ = peerAddress_ = "unknown";
    }
    address_ = peerAddress_;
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
      if (auto err = findClient(req)) {
        Response res{http::status::bad_request, req.version()};
        co_await send(prepare(res, jsonError(err.Text()), false));
        co_return close();
      }
      if (boost::beast::websocket::is_upgrade(req)) {
        co_await upgrade(std::move(req));
        co_return;
      }
      Response res = co_await handle(req);
      if (req.method() == http::verb::head) dropBody(res);
      if (!co_await send(std::move(res)) || !req.keep_alive()) co_return close();
    }
  }

  // Who this request is from: the peer, or the client a trusted proxy names. ip_ becomes the key
  // the limits count the client under, and address_ what the log shows.
  errs::Error findClient(const net::Request& req) {
    if (s_.trustedProxies.Empty() || peer_.is_unspecified()) return {};
    std::string forwarded;
    for (auto [it, end] = req.equal_range("X-Forwarded-For"); it != end; ++it) {
      if (!forwarded.empty()) forwarded += ',';
      forwarded.append(it->value().data(), it->value().size());
    }
    auto client = ClientAddress(peer_, forwarded, s_.trustedProxies);
    if (!client) {
      s_.forwardedLog->Add("Request refused from " + peerAddress_ + ": " + client.error().Text());
      return client.error();
    }
    ip_ = AddressKey(*client);
    address_ = *client == peer_ ? peerAddress_ : client->to_string() + " via " + peerAddress_;
    return {};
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
    return SameOrigin(origin->value(), req[http::field::host]);
  }

  std::optional<std::string> signedInUser(const net::Request& req) {
    auto cookie = CookieValue(req[http::field::cookie], kCookieName);
    if (!cookie) return std::nullopt;
    return s_.signIns.Use(*cookie, auth::SignIns::Clock::now());
  }

  awaitable<Response> handle(const net::Request& req) {
    std::string_view path = TargetPath(req.target());
    auto method = req.method();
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
    boost::system::error_code ec;
    json::value doc = json::parse(req.body(), ec);
    const json::object* o = !ec && doc.is_object() ? &doc.get_object() : nullptr;
    const json::value* u = o ? o->if_contains("user") : nullptr;
    const json::value* p = o ? o->if_contains("password") : nullptr;
    if (!u || !p || !u->is_string() || !p->is_string() || u->get_string().empty() ||
        u->get_string().size() > kMaxUserName || p->get_string().size() > kMaxPassword) {
      co_return reply(req, http::status::bad_request,
                      jsonError("expected {\"user\": \"...\", \"password\": \"...\"}"));
    }
    std::string user(u->get_string());
    std::string password(p->get_string());
    doc = nullptr;

    auto verdict = co_await CheckSignIn(s_, user, password, ip_);
    if (verdict.kind != SignInVerdict::Kind::Right) co_return refusedSignIn(req, user, verdict);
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

  // The answer to a sign-in that did not pass, logged within the sign-in log's limit.
  Response refusedSignIn(const net::Request& req, const std::string& user,
                         const SignInVerdict& verdict) {
    using Kind = SignInVerdict::Kind;
    const std::string who = "user " + logging::PeerText(user) + " from " + address_;
    const std::string wait = std::to_string(verdict.retryAfter.count());
    Response res;
    switch (verdict.kind) {
      case Kind::Wrong:
        s_.signInLog->Add("Sign-in failed: " + who);
        return reply(req, http::status::unauthorized, jsonError("Wrong user or password"));
      case Kind::Throttled:
        s_.signInLog->Add("Sign-in refused (too many failures): " + who);
        res = reply(req, http::status::too_many_requests,
                    jsonError("Too many failed sign-ins: try again in " + wait + " s"));
        res.set(http::field::retry_after, wait);
        return res;
      case Kind::Busy:
        s_.signInLog->Add("Sign-in refused (too many sign-ins being checked): " + who);
        res = reply(req, http::status::too_many_requests,
                    jsonError("The relay is busy checking sign-ins: try again in " + wait + " s"));
        res.set(http::field::retry_after, wait);
        return res;
      default:
        return reply(req, http::status::service_unavailable,
                     jsonError("the relay cannot check sign-ins right now"));
    }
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
    if (!SameOrigin(req[http::field::origin], req[http::field::host])) {
      logging::Log("Page refused from " + address_ + ": origin " +
                   logging::PeerText(req[http::field::origin]) + " is not this relay's");
      co_return co_await refuse(req, http::status::forbidden, "cross-origin request refused");
    }
    auto user = signedInUser(req);
    if (!user) co_return co_await refuse(req, http::status::unauthorized, "not signed in");
    auto conn = std::make_shared<conns::PageConn>(std::move(ws_), s_.router, std::move(*user),
                                                  address_, std::move(slot_));
    conn->Start(std::move(req));
  }

  Services& s_;
  conns::Slot slot_;
  boost::asio::steady_timer deadline_;
  std::uint64_t generation_ = 0;
  std::unique_ptr<net::WebSocket> ws_;  // until handed to a WebSocket connection
  boost::asio::ip::address peer_;       // unspecified when unknown
  std::string peerAddress_;             // the peer's address and port, as logged
  std::string ip_;                      // the key the limits count this client under
  std::string address_;                 // the client as logged
};

void ServeConnection(Services& services, boost::asio::ip::tcp::socket socket) {
  std::make_shared<HttpConn>(services, std::move(socket))->Start();
}

}  // namespace web
