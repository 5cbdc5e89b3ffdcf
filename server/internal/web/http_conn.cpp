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
#include <ctime>

#include "accounts/audit_trail.hpp"
#include "auth/password.hpp"
#include "auth/token.hpp"
#include "conns/bridge_conn.hpp"
#include "conns/page_conn.hpp"
#include "conns/refused_conn.hpp"
#include "logging/logging.hpp"
#include "logging/peer_text.hpp"
#include "net/await.hpp"
#include "protocol/json_string.hpp"
#include "store/unavailable.hpp"
#include "web/assets.hpp"
#include "web/http_rules.hpp"
#include "web/login_body.hpp"
#include "web/sign_in_check.hpp"
#include "web/site.hpp"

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

// Builds the body of the error replies: "forbidden" becomes {"error":"forbidden"}. The text goes
// through AppendQuoted, so callers pass it unescaped.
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
    overAddressCap_ = s.connectionsByAddress->Of(ip_) >= s.maxConnectionsPerAddress;
    if (!overAddressCap_) slot_.Also(s.connectionsByAddress, ip_);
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
    // Cancelling a timer cannot recall a callback that is already queued as expired, so each
    // callback remembers the generation it was armed with. If arm makes it 1 and the step finishes
    // just as the timer expires, disarm makes it 2, and the late callback sees 1 and leaves the
    // socket alone.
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
    // Stops the timer even when ws_ is already null, so this can be called at any stage.
    disarm();
    if (ws_) ws_->next_layer().Close();
  }

  awaitable<bool> send(Response res) {
    // The response is taken by value and so lives in this coroutine until the write ends. False
    // means the write failed or ran out of time, and run then closes.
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

  // Fills in the shared headers and moves res out, so the caller must use the returned value. The
  // defaults suit JSON replies; other replies replace individual headers afterwards with set.
  Response prepare(Response& res, std::string body, bool keepAlive) {
    res.set(http::field::server, "vellicor-relay");
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "no-referrer");
    res.set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
    // Sent only over TLS, as browsers ignore it on plain HTTP. The value is 365 days of 86400
    // seconds.
    if (s_.tls != nullptr) res.set(http::field::strict_transport_security, "max-age=31536000");
    res.body() = std::move(body);
    res.keep_alive(keepAlive);
    // Derives Content-Length from the body, so it has to follow the body's assignment; a later
    // change to the body would leave the length wrong.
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

  // The request's live sign-in, looked up in the accounts on every request, so that a sign-in
  // ended anywhere (another relay command, another page) is refused at once; nothing without
  // one, an error when the accounts do not answer.
  awaitable<errs::Result<std::optional<store::SignIn>>> signedIn(const net::Request& req) {
    auto cookie = CookieValue(req[http::field::cookie], kCookieName);
    if (!cookie || cookie->size() != auth::kTokenChars) co_return std::optional<store::SignIn>();
    auto use = [value = std::string(*cookie), now = s_.clock.Now()](store::Store& st) {
      return st.UseSignIn(value, now);
    };
    auto found = co_await s_.accounts.Call(std::move(use), kStoreLimit);
    if (!found) logging::Log("Cannot check a sign-in: " + found.error().Text());
    co_return found;
  }

  // The reason given while the store cannot be reached; connections already up carry on.
  static std::string storeAway() {
    return std::string(store::kUnavailableReason) + ": try again shortly";
  }

  Response cannotCheck(const net::Request& req) {
    return reply(req, http::status::service_unavailable,
                 jsonError("the relay cannot check sign-ins right now"));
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
    if (path == "/readyz") {
      if (method != http::verb::get && method != http::verb::head) co_return notAllowed(req);
      auto why = co_await s_.readiness.Ready();
      Response res = reply(req, why ? http::status::service_unavailable : http::status::ok,
                           why ? "not ready: " + why.Text() + "\n" : std::string("ready\n"));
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
      co_return co_await logout(req);
    }
    if (path == "/logout-everywhere") {
      if (method != http::verb::post) co_return notAllowed(req);
      if (!originAllowed(req))
        co_return reply(req, http::status::forbidden, jsonError("forbidden"));
      co_return co_await logoutEverywhere(req);
    }
    if (path == "/password") {
      if (method != http::verb::post) co_return notAllowed(req);
      co_return co_await changePassword(req);
    }
    if (path == "/api/me") {
      if (method != http::verb::get) co_return notAllowed(req);
      auto signIn = co_await signedIn(req);
      if (!signIn) co_return cannotCheck(req);
      if (!*signIn) co_return reply(req, http::status::unauthorized, jsonError("not signed in"));
      std::string body = "{\"user\":";
      protocol::AppendQuoted(body, (*signIn)->user);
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

  static bool sendsJson(const net::Request& req) {
    std::string_view type = req[http::field::content_type];
    return type.substr(0, type.find(';')) == "application/json";
  }

  Response notAllowed(const net::Request& req) {
    return reply(req, http::status::method_not_allowed, jsonError("method not allowed"));
  }

  awaitable<Response> login(const net::Request& req) {
    if (!originAllowed(req)) co_return reply(req, http::status::forbidden, jsonError("forbidden"));
    if (!sendsJson(req)) {
      co_return reply(req, http::status::unsupported_media_type,
                      jsonError("send the user and password as application/json"));
    }
    auto asked = ParseLoginBody(req.body());
    if (!asked) co_return reply(req, http::status::bad_request, jsonError(asked.error().Text()));
    std::string user = std::move(asked->user);
    std::string password = std::move(asked->password);
    std::optional<std::string> code = std::move(asked->code);
    if (auto refused = co_await checkPassword(req, user, std::move(password))) {
      co_return std::move(*refused);
    }
    bool withCode = false;
    if (auto refused = co_await secondStep(req, user, std::move(code), withCode)) {
      co_return std::move(*refused);
    }
    s_.logins.Succeeded(user, ip_, auth::LoginThrottle::Clock::now());
    Response res = co_await beginSignIn(req, user);
    if (res.result() == http::status::ok) {
      audit(store::audit::kSignIn, user, withCode ? "password and code" : "password");
      s_.signIns.Add();
    }
    co_return res;
  }

  // Whether the password is the user's, under the sign-in limits: the refusal to answer with, or
  // nothing when it is right. A sign-in and a password change both check here. A right password
  // leaves its try counted until the caller says how the whole attempt ended (s_.logins).
  awaitable<std::optional<Response>> checkPassword(const net::Request& req, const std::string& user,
                                                   std::string password) {
    auto verdict = co_await CheckSignIn(s_, user, password, ip_);
    if (verdict.kind == SignInVerdict::Kind::Right) co_return std::nullopt;
    co_return refusedSignIn(req, user, verdict);
  }

  // Makes the sign-in of a user whose password was right.
  awaitable<Response> beginSignIn(const net::Request& req, const std::string& user) {
    auto begin = [user, now = s_.clock.Now()](store::Store& st) {
      return st.BeginSignIn(user, now);
    };
    auto cookie = co_await s_.accounts.Call(std::move(begin), kStoreLimit);
    if (!cookie) {
      logging::Log("Cannot make a sign-in: " + cookie.error().Text());
      co_return reply(
          req, http::status::service_unavailable,
          jsonError(store::IsUnavailable(cookie.error()) ? storeAway() : "cannot sign in now"));
    }
    if (!*cookie) {  // removed since its password was checked
      co_return reply(req, http::status::unauthorized, jsonError("Wrong user or password"));
    }
    logging::Log("Signed in: user " + logging::PeerText(user) + " from " + address_);
    std::string body = "{\"user\":";
    protocol::AppendQuoted(body, user);
    body += "}";
    Response res = reply(req, http::status::ok, std::move(body));
    res.set(http::field::set_cookie, SessionCookie(**cookie, s_.tls != nullptr));
    co_return res;
  }

  // Ends this sign-in, and closes its pages on this relay.
  awaitable<Response> logout(const net::Request& req) {
    auto cookie = CookieValue(req[http::field::cookie], kCookieName);
    if (cookie && cookie->size() == auth::kTokenChars) {
      auto signIn = co_await signedIn(req);  // who signs out, for the audit
      auto end = [digest = auth::TokenDigest(*cookie)](store::Store& st) {
        return st.EndSignIn(digest);
      };
      std::string digest = auth::TokenDigest(*cookie);
      if (auto err = co_await s_.accounts.Call(std::move(end), kStoreLimit)) {
        logging::Log("Cannot end a sign-in: " + err.Text());
        co_return reply(req, http::status::service_unavailable,
                        jsonError("the relay cannot sign out right now: try again"));
      }
      s_.signInPages.End(digest);
      if (signIn && *signIn) audit(store::audit::kSignOut, (*signIn)->user, "");
    }
    Response res = reply(req, http::status::no_content, "");
    res.set(http::field::set_cookie, ClearedSessionCookie(s_.tls != nullptr));
    co_return res;
  }

  // Ends every sign-in of the signed-in user, this one too.
  awaitable<Response> logoutEverywhere(const net::Request& req) {
    auto signIn = co_await signedIn(req);
    if (!signIn) co_return cannotCheck(req);
    if (!*signIn) co_return reply(req, http::status::unauthorized, jsonError("not signed in"));
    auto end = [id = (*signIn)->userId](store::Store& st) { return st.EndSignInsOf(id); };
    auto ended = co_await s_.accounts.Call(std::move(end), kStoreLimit);
    if (!ended) {
      logging::Log("Cannot end sign-ins: " + ended.error().Text());
      co_return reply(req, http::status::service_unavailable,
                      jsonError("the relay cannot sign out right now: try again"));
    }
    s_.signInPages.End(*ended);
    logging::Log("Signed out everywhere: user " + logging::PeerText((*signIn)->user) + " from " +
                 address_ + " (" + std::to_string(ended->size()) + " sign-ins)");
    audit(store::audit::kSignOut, (*signIn)->user,
          "everywhere (" + std::to_string(ended->size()) + " sign-ins)");
    Response res = reply(req, http::status::no_content, "");
    res.set(http::field::set_cookie, ClearedSessionCookie(s_.tls != nullptr));
    co_return res;
  }

  // A new password for the signed-in user, given the current one (checked as a sign-in is); the
  // user's other sign-ins end, this one stays.
  awaitable<Response> changePassword(const net::Request& req) {
    if (!originAllowed(req)) co_return reply(req, http::status::forbidden, jsonError("forbidden"));
    if (!sendsJson(req)) {
      co_return reply(req, http::status::unsupported_media_type,
                      jsonError("send the passwords as application/json"));
    }
    auto signIn = co_await signedIn(req);
    if (!signIn) co_return cannotCheck(req);
    if (!*signIn) co_return reply(req, http::status::unauthorized, jsonError("not signed in"));
    boost::system::error_code ec;
    json::value doc = json::parse(req.body(), ec);
    const json::object* o = !ec && doc.is_object() ? &doc.get_object() : nullptr;
    const json::value* c = o ? o->if_contains("current") : nullptr;
    const json::value* n = o ? o->if_contains("new") : nullptr;
    if (!c || !n || !c->is_string() || !n->is_string() || c->get_string().size() > kMaxPassword ||
        n->get_string().size() > kMaxPassword) {
      co_return reply(req, http::status::bad_request,
                      jsonError("expected {\"current\": \"...\", \"new\": \"...\"}"));
    }
    std::string current(c->get_string());
    std::string fresh(n->get_string());
    doc = nullptr;
    if (fresh.empty()) {
      OPENSSL_cleanse(current.data(), current.size());
      co_return reply(req, http::status::bad_request,
                      jsonError("The new password cannot be empty"));
    }
    const std::string user = (*signIn)->user;
    if (auto refused = co_await checkPassword(req, user, std::move(current))) {
      OPENSSL_cleanse(fresh.data(), fresh.size());
      if (refused->result() != http::status::unauthorized) co_return std::move(*refused);
      co_return reply(req, http::status::forbidden, jsonError("The current password is wrong"));
    }
    s_.logins.Succeeded(user, ip_, auth::LoginThrottle::Clock::now());
    // The new hash is made on the password pool, never on the store's thread.
    auto make = [fresh]() mutable {
      auto hash = auth::HashPassword(fresh);
      OPENSSL_cleanse(fresh.data(), fresh.size());
      return hash;
    };
    OPENSSL_cleanse(fresh.data(), fresh.size());
    auto made = co_await s_.passwords->Run(std::move(make), 0, kStoreLimit);
    if (made.busy) {
      Response res = reply(req, http::status::too_many_requests,
                           jsonError("The relay is busy checking passwords: try again in 1 s"));
      res.set(http::field::retry_after, "1");
      co_return res;
    }
    if (!made.value || !*made.value) {
      logging::Log("Cannot hash a new password of user " + logging::PeerText(user) + ": " +
                   (made.value ? made.value->error().Text() : std::string("no time left")));
      co_return reply(req, http::status::service_unavailable,
                      jsonError("the relay cannot change the password right now"));
    }
    auto change = [id = (*signIn)->userId, keep = (*signIn)->digest,
                   hash = std::move(**made.value)](store::Store& st) {
      return st.ChangePasswordHash(id, hash, keep);
    };
    auto ended = co_await s_.accounts.Call(std::move(change), kStoreLimit);
    if (!ended) {
      logging::Log("Cannot change the password of user " + logging::PeerText(user) + ": " +
                   ended.error().Text());
      co_return reply(req, http::status::service_unavailable,
                      jsonError("the relay cannot change the password right now"));
    }
    s_.signInPages.End(*ended);
    logging::Log("Password changed: user " + logging::PeerText(user) + " from " + address_ + " (" +
                 std::to_string(ended->size()) + " other sign-ins ended)");
    audit(store::audit::kPasswordChanged, user, "from the page");
    co_return reply(req, http::status::no_content, "");
  }

  // A failed sign-in, whatever failed in it: counted against the address and the user alike,
  // logged and audited.
  void loginFailed(const std::string& user, std::string_view why,
                   auth::LoginThrottle::Clock::time_point now) {
    s_.logins.Failed(user, ip_, now);
    s_.signInLog->Add("Sign-in failed (" + std::string(why) + "): user " + logging::PeerText(user) +
                      " from " + address_);
    audit(store::audit::kSignInFailed, user, std::string(why));
    s_.signInFailures.Add();
  }

  // The second step of a sign-in whose password was right: a user with TOTP on needs a code,
  // once. The answer refusing the sign-in, or nothing when it may go on (withCode tells whether
  // a code was checked). A wrong or reused code is a failed sign-in like a wrong password.
  awaitable<std::optional<Response>> secondStep(const net::Request& req, const std::string& user,
                                                std::optional<std::string> code, bool& withCode) {
    using Step = store::Store::SecondStep;
    auto check = [user, code, now = static_cast<std::int64_t>(std::time(nullptr))](
                     store::Store& st) { return st.CheckTotp(user, code, now); };
    auto step = co_await s_.accounts.Call(std::move(check), kStoreLimit);
    if (!step) {
      logging::Log("Cannot check a sign-in's code: " + step.error().Text());
      s_.logins.Abandoned(user, ip_, auth::LoginThrottle::Clock::now());
      co_return reply(req, http::status::service_unavailable,
                      jsonError("the relay cannot check sign-ins right now"));
    }
    auto needCode = [&](std::string_view text) {
      std::string body = "{\"error\":";
      protocol::AppendQuoted(body, text);
      body += ",\"totp\":true}";
      return reply(req, http::status::unauthorized, std::move(body));
    };
    switch (*step) {
      case Step::NotNeeded:
        co_return std::nullopt;
      case Step::Accepted:
        withCode = true;
        co_return std::nullopt;
      case Step::Missing:
        s_.logins.Abandoned(user, ip_, auth::LoginThrottle::Clock::now());
        co_return needCode("Enter the code from your authenticator app");
      case Step::Wrong:
        loginFailed(user, "wrong code", auth::LoginThrottle::Clock::now());
        co_return needCode("Wrong code");
      case Step::Reused:
        loginFailed(user, "code used before", auth::LoginThrottle::Clock::now());
        co_return needCode("That code was used already: wait for the next one");
    }
    co_return std::nullopt;
  }

  void audit(std::string_view event, std::string_view user, std::string details) {
    if (s_.audit != nullptr) s_.audit->Record(event, user, ip_, std::move(details));
  }

  // The answer to a sign-in that did not pass, logged within the sign-in log's limit.
  Response refusedSignIn(const net::Request& req, const std::string& user,
                         const SignInVerdict& verdict) {
    using Kind = SignInVerdict::Kind;
    const std::string who = "user " + logging::PeerText(user) + " from " + address_;
    const std::string wait = std::to_string(verdict.retryAfter.count());
    auto tooMany = [&](std::string_view why, const std::string& text) {
      s_.signInLog->Add("Sign-in refused (" + std::string(why) + "): " + who);
      Response res = reply(req, http::status::too_many_requests,
                           jsonError(text + ": try again in " + wait + " s"));
      res.set(http::field::retry_after, wait);
      return res;
    };
    switch (verdict.kind) {
      case Kind::Wrong:
        s_.signInLog->Add("Sign-in failed (wrong password): " + who);
        audit(store::audit::kSignInFailed, user, "wrong password");
        s_.signInFailures.Add();
        return reply(req, http::status::unauthorized, jsonError("Wrong user or password"));
      case Kind::Throttled:
        return tooMany("too many failures", "Too many failed sign-ins");
      case Kind::Busy:
        return tooMany("too many sign-ins being checked", "The relay is busy checking sign-ins");
      case Kind::StoreAway:
        return reply(req, http::status::service_unavailable, jsonError(storeAway()));
      default:
        return reply(req, http::status::service_unavailable,
                     jsonError("the relay cannot check sign-ins right now"));
    }
  }

  // Answers an upgrade that will not happen and closes, whether or not the write succeeds. It
  // writes through ws_, so it can be used only before the stream is handed over.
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
        // Named first: GCC 12 frees a temporary string in a co_await expression twice.
        std::string why = store::IsUnavailable(found.error()) ? storeAway() : "try again later";
        co_return co_await refuse(req, http::status::service_unavailable, std::move(why));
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
    slot_.Also(s_.socketsByKind, "bridge");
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
    auto signIn = co_await signedIn(req);
    if (!signIn) {
      co_return co_await refuse(req, http::status::service_unavailable, "try again later");
    }
    if (!*signIn) co_return co_await refuse(req, http::status::unauthorized, "not signed in");
    const std::string& user = (*signIn)->user;
    if (s_.socketsByUser->Of(user) >= s_.maxSocketsPerUser) {
      auto now = std::chrono::steady_clock::now();
      if (now - s_.lastCapLog >= std::chrono::minutes(1)) {
        s_.lastCapLog = now;
        logging::Log("Page refused from " + address_ + ": user " + logging::PeerText(user) +
                     " has " + std::to_string(s_.maxSocketsPerUser) +
                     " sockets open (logged at most once a minute)");
      }
      auto refused = std::make_shared<conns::RefusedConn>(
          std::move(ws_), 1008, "too many sockets for this user", std::move(slot_));
      refused->Start(std::move(req));
      co_return;
    }
    slot_.Also(s_.socketsByUser, user);
    slot_.Also(s_.socketsByKind, "page");
    auto conn =
        std::make_shared<conns::PageConn>(std::move(ws_), s_.router, user, address_,
                                          std::move(slot_), s_.audit, PageAsksBinary(req.target()));
    s_.signInPages.Add((*signIn)->digest, conn);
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
  bool overAddressCap_ = false;
};

void ServeConnection(Services& services, boost::asio::ip::tcp::socket socket) {
  std::make_shared<HttpConn>(services, std::move(socket))->Start();
}

}  // namespace web
