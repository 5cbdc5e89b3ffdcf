// What the relay's HTTP side works with: the routing, the accounts, who is signed in, the rate
// limits and the TLS context. One of each per relay, owned by the server, used on its network
// executor only.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>

#include "accounts/accounts.hpp"
#include "accounts/audit_trail.hpp"
#include "accounts/password_pool.hpp"
#include "auth/clock.hpp"
#include "auth/login_throttle.hpp"
#include "auth/rate_limit.hpp"
#include "conns/slot.hpp"
#include "hub/router.hpp"
#include "metrics/metrics.hpp"
#include "web/client_address.hpp"
#include "web/limited_log.hpp"
#include "web/readiness.hpp"
#include "web/signin_pages.hpp"
#include "web/site.hpp"

namespace web {

struct Services {
  hub::Router& router;
  accounts::Accounts& accounts;
  boost::asio::ssl::context* tls = nullptr;  // null when serving plain HTTP
  accounts::AuditTrail* audit = nullptr;     // null: nothing is audited

  // The clock sign-ins are timed by, and the pages open under each sign-in.
  auth::WallClock clock{};
  SignInPages signInPages{};
  // Sign-in tries by address and by (user, address): see auth/login_throttle.hpp.
  auth::LoginThrottle logins{};
  // Refused bridge tokens: 10 at once, then one every 2 s per address (a bridge retries every
  // 5 s, so one misconfigured bridge is never held back; a guesser is).
  auth::RateLimit tokensByAddress{10, std::chrono::seconds(2)};

  // Open connections of every kind, and the most the listener accepts.
  std::shared_ptr<std::size_t> connections = std::make_shared<std::size_t>(0);
  std::size_t maxConnections = 50'000;

  // The relay's own name, which every Host and a browser's Origin must give.
  Site site;
  // Open connections per client address (the TCP peer's, never a forwarded one: a proxy's own
  // connections are many) and open page sockets per user, and the most of each.
  std::shared_ptr<conns::KeyedCounts> connectionsByAddress = std::make_shared<conns::KeyedCounts>();
  std::size_t maxConnectionsPerAddress = 256;
  std::shared_ptr<conns::KeyedCounts> socketsByUser = std::make_shared<conns::KeyedCounts>();
  std::size_t maxSocketsPerUser = 32;
  std::chrono::steady_clock::time_point lastCapLog{};  // refusals at a cap: once a minute
  // Password checks (set by the server before the first connection), the limited logs of failed
  // sign-ins and of malformed X-Forwarded-For, and the proxies whose X-Forwarded-For names the
  // client.
  std::unique_ptr<accounts::PasswordPool> passwords;
  std::unique_ptr<LimitedLog> signInLog;
  std::unique_ptr<LimitedLog> forwardedLog;
  TrustedProxies trustedProxies{};
  // What GET /readyz checks (the server adds the store; others may add theirs).
  Readiness readiness{};
  // For GET /metrics: bridge and page sockets open ("bridge", "page"), sign-ins made, and
  // failed ones (a wrong password or code).
  std::shared_ptr<conns::KeyedCounts> socketsByKind = std::make_shared<conns::KeyedCounts>();
  metrics::Counter signIns{};
  metrics::Counter signInFailures{};
};

}  // namespace web
