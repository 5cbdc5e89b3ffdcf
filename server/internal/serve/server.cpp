#include "serve/server.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <ctime>
#include <optional>

#include "accounts/accounts.hpp"
#include "accounts/audit_trail.hpp"
#include "cluster/cluster_router.hpp"
#include "hub/hub.hpp"
#include "logging/logging.hpp"
#include "metrics/metrics.hpp"
#include "net/await.hpp"
#include "net/tls_context.hpp"
#include "serve/counting_router.hpp"
#include "serve/metrics_http.hpp"
#include "serve/presence.hpp"
#include "serve/signin_watch.hpp"
#include "web/listener.hpp"
#include "web/services.hpp"

namespace serve {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// How often the machines are read again, so that ones added or removed from the command line
// show up (and removed ones are cut off) while the relay runs.
constexpr auto kCatalogPeriod = std::chrono::seconds(10);
constexpr auto kStoreLimit = std::chrono::seconds(15);
// A store that takes longer than this to answer a trivial query is not ready.
constexpr auto kReadyLimit = std::chrono::seconds(2);
// How often the online machines' last sighting moves on.
constexpr auto kTouchPeriod = std::chrono::seconds(60);
// How long the bridges and pages get to take their close frames when the relay stops.
constexpr auto kStopGrace = std::chrono::seconds(1);

std::vector<hub::MachineRecord> records(const std::vector<store::Machine>& machines) {
  std::vector<hub::MachineRecord> out;
  out.reserve(machines.size());
  for (const auto& m : machines) out.push_back({m.id, m.name, m.owner, m.lastSeen});
  return out;
}

asio::awaitable<bool> readCatalog(accounts::Accounts& accounts, hub::Router& hub) {
  auto machines =
      co_await accounts.Call([](store::Store& st) { return st.ListMachines(); }, kStoreLimit);
  if (!machines) {
    logging::Log("Cannot read the machines: " + machines.error().Text());
    co_return false;
  }
  hub.Catalog(records(*machines));
  co_return true;
}

asio::awaitable<void> refreshCatalog(accounts::Accounts& accounts, hub::Router& hub) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto lastTouch = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_after(kCatalogPeriod);
    auto [ec] = co_await timer.async_wait(net::asTuple);
    if (ec) co_return;
    co_await readCatalog(accounts, hub);
    if (std::chrono::steady_clock::now() - lastTouch >= kTouchPeriod) {
      lastTouch = std::chrono::steady_clock::now();
      auto touch = [now = static_cast<std::int64_t>(std::time(nullptr))](store::Store& s) {
        return s.StillOnline(now);
      };
      if (auto err = co_await accounts.Call(std::move(touch), kStoreLimit)) {
        logging::Log("Cannot record the machines' presence: " + err.Text());
      }
    }
  }
}

// What GET /metrics shows besides the store's latency.
void describe(metrics::Registry& r, web::Services& s, const CountingRouter& router,
              const hub::Hub& hub) {
  auto kinds = s.socketsByKind;
  r.AddGauge("vellicor_relay_bridges_connected", "Bridge sockets open",
             [kinds] { return static_cast<double>(kinds->Of("bridge")); });
  r.AddGauge("vellicor_relay_pages_connected", "Page sockets open",
             [kinds] { return static_cast<double>(kinds->Of("page")); });
  r.AddGauge("vellicor_relay_machines_online", "Machines whose bridge is connected here",
             [&hub] { return static_cast<double>(hub.OnlineMachines()); });
  r.AddGauge("vellicor_relay_terminals_open", "Sessions open in at least one page",
             [&hub] { return static_cast<double>(hub.OpenViews()); });
  auto connections = s.connections;
  r.AddGauge("vellicor_relay_connections_open", "Connections open of every kind",
             [connections] { return static_cast<double>(*connections); });
  r.AddCounter("vellicor_relay_output_bytes_total", "Terminal output from bridges to pages",
               router.BytesFromBridges());
  r.AddCounter("vellicor_relay_input_bytes_total", "Terminal input from pages to bridges",
               router.BytesToBridges());
  r.AddCounter("vellicor_relay_page_output_drops_total",
               "Times a page too slow to take its output dropped it and was sent the screen again",
               router.PageDrops());
  r.AddCounter("vellicor_relay_signins_total", "Sign-ins made", s.signIns);
  r.AddCounter("vellicor_relay_signin_failures_total",
               "Sign-ins failed for a wrong password or code", s.signInFailures);
}

errs::Result<tcp::acceptor> openMetrics(asio::io_context& ctx, const std::string& value) {
  auto where = ParseListen(value);
  if (!where) return errs::Error::Wrap("-metrics-listen", where.error());
  if (where->address.empty()) {
    return errs::Error::New("-metrics-listen wants an IP address and a port, e.g. 127.0.0.1:9100");
  }
  tcp::endpoint endpoint(asio::ip::make_address(where->address), where->port);
  tcp::acceptor acceptor(ctx);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errs::Error::New("cannot listen on " + value + " for metrics: " + ec.message());
  return acceptor;
}

// A relay holds a descriptor per connection: as many as the system lets it.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

errs::Result<ListenAddress> ParseListen(std::string_view value) {
  auto colon = value.rfind(':');
  if (colon == std::string_view::npos) {
    return errs::Error::New("-listen wants ADDRESS:PORT, e.g. 127.0.0.1:8080");
  }
  std::string_view host = value.substr(0, colon);
  std::string_view port = value.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size() || p > 65535) {
    return errs::Error::New("-listen: invalid port \"" + std::string(port) + "\"");
  }
  ListenAddress out{std::string(host), static_cast<unsigned short>(p)};
  if (!host.empty()) {
    boost::system::error_code bad;
    asio::ip::make_address(out.address, bad);
    if (bad) {
      return errs::Error::New("-listen: \"" + std::string(host) +
                              "\" is not an IP address (names are not looked up)");
    }
  }
  return out;
}

errs::Error Run(const Options& options, store::Store st) {
  auto where = ParseListen(options.listen);
  if (!where) return where.error();
  web::TrustedProxies proxies;
  for (const auto& cidr : options.trustedProxies) {
    if (auto err = proxies.Add(cidr)) return err;
  }
  std::unique_ptr<asio::ssl::context> tls;
  if (!options.tlsCert.empty()) {
    auto ctx = net::ServerTLSContext(options.tlsCert, options.tlsKey);
    if (!ctx) return ctx.error();
    tls = std::move(*ctx);
  }
  auto site = web::MakeSite(options.publicUrl, tls != nullptr, where->address, where->port);
  if (!site) return site.error();
  std::optional<cluster::RedisAddress> redis;
  if (!options.redis.empty()) {
    auto parsed = cluster::ParseRedisURL(options.redis);
    if (!parsed) return parsed.error();
    redis = *parsed;
  }
  // A peer that goes away mid-write gives an error value, never a signal.
  ::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  // Whatever a relay that died left marked online is not. With several nodes, the others' are:
  // they record the machines of a node that died offline instead; and a PostgreSQL store may be
  // shared with other relays whose bridges are online: there a stale mark fades with its last
  // sighting.
  if (options.redis.empty() && st.database().Kind() == store::Engine::SQLite) {
    if (auto err = st.ClearOnline()) return err;
  }

  asio::io_context ctx(1);
  accounts::Accounts accounts(ctx.get_executor(), std::move(st));
  PresenceRecorder presence(ctx.get_executor(), accounts);
  std::unique_ptr<cluster::ClusterRouter> nodes;
  // With several nodes, the node that holds a machine's bridge records its presence.
  hub::Hub hub([&](const hub::MachineRecord& m, bool online) {
    if (!nodes || nodes->HoldsLocally(m.id)) presence.Record(m.name, online);
  });
  // One timer per user's pause between machine lists, on the loop.
  hub.GatherListsWith([&ctx](std::function<void()> f) {
    auto timer = std::make_shared<asio::steady_timer>(ctx, hub::kListPause);
    timer->async_wait([timer, f = std::move(f)](boost::system::error_code ec) {
      if (!ec) f();
    });
  });
  if (redis) {
    nodes = std::make_unique<cluster::ClusterRouter>(
        ctx.get_executor(), hub, *redis,
        [&](const hub::MachineRecord& m, bool online) { presence.Record(m.name, online); });
  }
  CountingRouter router(nodes ? static_cast<hub::Router&>(*nodes) : hub);
  accounts::AuditTrail audit(ctx.get_executor(), accounts);
  web::Services services{router, accounts, tls.get(), &audit};
  services.clock = auth::WallClock::FromEnvironment();
  if (services.clock.Moved()) {
    logging::Log(std::string("For tests: sign-ins are timed by a clock moved by the seconds in ") +
                 services.clock.OffsetFile());
  }
  services.maxConnectionsPerAddress = options.maxConnectionsPerAddress;
  services.maxSocketsPerUser = options.maxSocketsPerUser;
  services.passwords = std::make_unique<accounts::PasswordPool>(ctx.get_executor());
  services.signInLog =
      std::make_unique<web::LimitedLog>(ctx.get_executor(), "failed or refused sign-ins");
  services.forwardedLog = std::make_unique<web::LimitedLog>(
      ctx.get_executor(), "requests refused for a malformed X-Forwarded-For");
  services.trustedProxies = std::move(proxies);
  metrics::Registry registry;
  describe(registry, services, router, hub);
  accounts.MeasureWith(&registry.AddHistogram("vellicor_relay_store_call_seconds",
                                              "Time each store call took on the store's thread",
                                              metrics::Histogram::CallBounds()));
  if (nodes) {
    nodes->MeasureRedisWith(&registry.AddHistogram("vellicor_relay_redis_call_seconds",
                                                   "Time each Redis command took to be answered",
                                                   metrics::Histogram::CallBounds()));
  }
  services.readiness.Add("store", [&accounts]() -> asio::awaitable<errs::Error> {
    auto ping = [](store::Store& st) { return st.Ping(); };
    co_return co_await accounts.Call(std::move(ping), kReadyLimit);
  });
  if (nodes) {
    services.readiness.Add("redis", [&nodes]() -> asio::awaitable<errs::Error> {
      if (nodes->RedisUp()) co_return errs::Error{};
      co_return errs::Error::New("Redis does not answer");
    });
  }

  tcp::endpoint endpoint;
  if (where->address.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), where->port);
  } else {
    endpoint = tcp::endpoint(asio::ip::make_address(where->address), where->port);
  }
  tcp::acceptor acceptor(ctx);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && where->address.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errs::Error::New("cannot listen on " + options.listen + ": " + ec.message());
  std::optional<tcp::acceptor> metricsAcceptor;
  if (!options.metricsListen.empty()) {
    auto at = openMetrics(ctx, options.metricsListen);
    if (!at) return at.error();
    metricsAcceptor.emplace(std::move(*at));
  }
  // With -listen PORT 0 the port is known only now.
  site = web::MakeSite(options.publicUrl, tls != nullptr, where->address,
                       acceptor.local_endpoint(ec).port());
  if (!site) return site.error();
  services.site = std::move(*site);

  asio::signal_set stop(ctx, SIGINT, SIGTERM);
  asio::steady_timer grace(ctx);
  stop.async_wait([&](boost::system::error_code err, int) {
    if (err) return;
    logging::Log("Stopping");
    boost::system::error_code ignored;
    acceptor.close(ignored);
    if (metricsAcceptor) metricsAcceptor->close(ignored);
    // Bridges and pages are told the relay restarts (1012, "service restart"): they dial again
    // at once, and reach another relay behind the same address, or this one when it is back.
    hub.GoingAway();
    grace.expires_after(kStopGrace);
    grace.async_wait([&](boost::system::error_code) { ctx.stop(); });
  });

  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        // The machines are known before the first bridge or page is let in.
        co_await readCatalog(accounts, router);
        if (nodes) nodes->Start();
        auto local = acceptor.local_endpoint();
        std::string shown = local.address().is_v6() && !local.address().is_unspecified()
                                ? "[" + local.address().to_string() + "]"
                                : local.address().to_string();
        logging::Log(std::string("Listening on ") + (tls ? "https://" : "http://") + shown + ":" +
                     std::to_string(local.port()));
        asio::co_spawn(ctx, refreshCatalog(accounts, router), asio::detached);
        asio::co_spawn(ctx, WatchSignIns(services), asio::detached);
        if (metricsAcceptor) {
          auto at = metricsAcceptor->local_endpoint();
          logging::Log("Metrics at http://" + at.address().to_string() + ":" +
                       std::to_string(at.port()) + "/metrics");
          asio::co_spawn(ctx, ServeMetrics(*metricsAcceptor, registry), asio::detached);
        }
        audit.StartPruning();
        co_await web::Listen(services, acceptor);
      },
      asio::detached);
  ctx.run();
  return {};
}

}  // namespace serve
