// The sign-in limits against the real relay: guesses sent at once are limited as if sent one by
// one, a flood of them delays neither another user's sign-in nor a bridge, the right user gets in
// from an address that has not failed, X-Forwarded-For counts only from a trusted proxy, and a
// password hashed at the older, lower cost still signs in and is rehashed.
//
// Clients bind their own source address (127.0.0.x) before connecting to the relay on
// 127.0.0.1, so that the relay sees several peers without listening anywhere but on loopback.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include "bridge_run.hpp"
#include "child.hpp"
#include "serve_fixture.hpp"
#include "store/store.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kAlicePassword = "alice-Pw-9c2e";
const std::string kBobPassword = "bob-Pw-51d7";
// The free tries of one (user, address) before the delays start (auth/login_throttle.hpp).
constexpr int kFreeTries = 5;

struct Answer {
  unsigned status = 0;  // 0: no answer
  std::string retryAfter;
  std::string body;
};

// One request from `source` to the relay on 127.0.0.1:port, on a connection of its own.
asio::awaitable<Answer> request(std::string source, std::uint16_t port, http::verb method,
                                std::string target, std::string body, Headers headers) {
  auto ex = co_await asio::this_coro::executor;
  boost::beast::tcp_stream stream(ex);
  stream.expires_after(60s);
  auto tuple = asio::as_tuple(asio::use_awaitable);
  boost::system::error_code ec;
  stream.socket().open(asio::ip::tcp::v4(), ec);
  if (!ec) stream.socket().bind({asio::ip::make_address(source), 0}, ec);
  if (ec) co_return Answer{};
  asio::ip::tcp::endpoint relay(asio::ip::make_address("127.0.0.1"), port);
  if (auto [e] = co_await stream.async_connect(relay, tuple); e) co_return Answer{};
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = std::move(body);
  req.prepare_payload();
  if (auto [e, n] = co_await http::async_write(stream, req, tuple); e) co_return Answer{};
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  if (auto [e, n] = co_await http::async_read(stream, buffer, res, tuple); e) co_return Answer{};
  co_return Answer{res.result_int(), std::string(res[http::field::retry_after]), res.body()};
}

std::string loginBody(const std::string& user, const std::string& password) {
  boost::json::object o{{"user", user}, {"password", password}};
  return boost::json::serialize(o);
}

// A sign-in from source (with extra headers), waited for.
Answer signIn(const servetest::Relay& relay, const std::string& source, const std::string& user,
              const std::string& password, Headers headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  asio::io_context ctx;
  Answer out;
  asio::co_spawn(
      ctx,
      request(source, relay.Port(), http::verb::post, "/login", loginBody(user, password), headers),
      [&](std::exception_ptr, Answer a) { out = std::move(a); });
  ctx.run();
  return out;
}

// Sign-ins sent all at once from source on a thread of their own; the answers by status.
class Flood {
 public:
  // count guesses for user from source; with sources > 1, from 127.0.3.1 on, round them, each
  // for a user of its own (user and a number).
  Flood(const servetest::Relay& relay, std::string source, std::string user, int count,
        int sources = 1) {
    for (int i = 0; i < count; ++i) {
      std::string from = sources > 1 ? "127.0.3." + std::to_string(1 + i % sources) : source;
      std::string who = sources > 1 ? user + std::to_string(i) : user;
      asio::co_spawn(ctx_,
                     request(from, relay.Port(), http::verb::post, "/login",
                             loginBody(who, "guess " + std::to_string(i)),
                             {{"Content-Type", "application/json"}}),
                     [this](std::exception_ptr, Answer a) {
                       std::lock_guard lock(mutex_);
                       ++statuses_[a.status];
                       if (a.status == 429 && a.body.find("busy") != std::string::npos &&
                           a.retryAfter == "1") {
                         ++busy_;
                       }
                     });
    }
    started_ = Clock::now();
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~Flood() { Finish(); }

  // Waits for every answer (each request has a deadline of its own); how long the flood took.
  Clock::duration Finish() {
    if (thread_.joinable()) {
      thread_.join();
      took_ = Clock::now() - started_;
    }
    return took_;
  }
  int Answered() {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (auto [status, count] : statuses_) n += status != 0 ? count : 0;
    return n;
  }
  std::map<unsigned, int> Statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  // The 429 answers that said the relay was busy checking, with Retry-After: 1.
  int Busy() {
    std::lock_guard lock(mutex_);
    return busy_;
  }

 private:
  asio::io_context ctx_;
  std::thread thread_;
  std::mutex mutex_;
  std::map<unsigned, int> statuses_;
  int busy_ = 0;
  Clock::time_point started_;
  Clock::duration took_{};
};

// How many tries of one (user, address) can pass in `took`: the free ones, then one after each
// doubling delay (1 s, 2 s, 4 s ...) that fits.
int mostChecked(Clock::duration took) {
  double seconds = std::chrono::duration<double>(took).count();
  return kFreeTries + 1 + static_cast<int>(std::floor(std::log2(1 + seconds)));
}

// Whether the running relay logs a line holding text (its log is read as it comes).
bool logs(servetest::Relay& relay, const std::string& text) {
  return relay.Process().WaitLine(faults::Stream::Err, text, 0, 20s).has_value();
}

bool waitFor(const std::function<bool()>& done, Clock::duration limit = 30s) {
  for (auto until = Clock::now() + limit; Clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// How long a sign-in may take while others are refused or queued: 2 s, or on a machine so loaded
// that one quiet sign-in (timed here, from an address of its own) takes over half a second, four
// of those: the sign-in waits for at most one check under way before its own.
Clock::duration allowance(const servetest::Relay& relay) {
  const auto start = Clock::now();
  EXPECT_EQ(signIn(relay, "127.0.0.9", "alice", kAlicePassword).status, 200u);
  return std::max<Clock::duration>(2s, 4 * (Clock::now() - start));
}

class SignInLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.AddUser("alice", kAlicePassword);
    relay_.AddUser("bob", kBobPassword);
    token_ = relay_.AddMachine("box", "alice");
  }
  servetest::Relay relay_;
  std::string token_;
};

TEST_F(SignInLimits, ParallelGuessesAreCountedBeforeTheirCheckAndHoldUpNobodyElse) {
  relay_.Start();
  const auto within = allowance(relay_);
  Flood flood(relay_, "127.0.0.1", "bob", 200);
  // The flood is under way once the first refusals are back: the checked few are still hashing.
  ASSERT_TRUE(waitFor([&] { return flood.Answered() > 0; }));

  // Another user from another address signs in, and a bridge from a third gets its upgrade,
  // each within the time of its own checks.
  auto start = Clock::now();
  Answer alice = signIn(relay_, "127.0.0.2", "alice", kAlicePassword);
  auto aliceTook = Clock::now() - start;
  EXPECT_EQ(alice.status, 200u) << alice.body;
  EXPECT_LT(aliceTook, within);

  asio::io_context ctx;
  Answer bridge;
  Headers upgrade{{"Upgrade", "websocket"},
                  {"Connection", "Upgrade"},
                  {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                  {"Sec-WebSocket-Version", "13"}};
  start = Clock::now();
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        // Only the answer's header comes: read it, then leave.
        auto ex = co_await asio::this_coro::executor;
        boost::beast::tcp_stream stream(ex);
        stream.expires_after(30s);
        auto tuple = asio::as_tuple(asio::use_awaitable);
        stream.socket().open(asio::ip::tcp::v4());
        stream.socket().bind({asio::ip::make_address("127.0.0.3"), 0});
        asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), relay_.Port());
        if (auto [e] = co_await stream.async_connect(to, tuple); e) co_return;
        http::request<http::empty_body> req{http::verb::get, "/ws/bridge?token=" + token_, 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(relay_.Port()));
        for (const auto& [k, v] : upgrade) req.set(k, v);
        if (auto [e, n] = co_await http::async_write(stream, req, tuple); e) co_return;
        boost::beast::flat_buffer buffer;
        http::response_parser<http::empty_body> res;
        res.skip(true);
        if (auto [e, n] = co_await http::async_read_header(stream, buffer, res, tuple); e) {
          co_return;
        }
        bridge.status = res.get().result_int();
      },
      asio::detached);
  ctx.run();
  auto bridgeTook = Clock::now() - start;
  EXPECT_EQ(bridge.status, 101u);
  EXPECT_LT(bridgeTook, 2s);

  // Of the 200 guesses, only as many were checked as one after another would have been.
  auto took = flood.Finish();
  auto statuses = flood.Statuses();
  EXPECT_EQ(statuses[401] + statuses[429], 200) << "other answers: " << statuses.size();
  EXPECT_GE(statuses[401], kFreeTries);
  EXPECT_LE(statuses[401], mostChecked(took));
  // The log holds the first failure and a count, not a line per guess.
  const std::string log = relay_.Log();
  EXPECT_LT(std::count(log.begin(), log.end(), '\n'), 40) << log;
}

TEST_F(SignInLimits, TheRightUserGetsInFromAnAddressThatHasNotFailed) {
  relay_.Start();
  const auto within = allowance(relay_);
  {
    Flood flood(relay_, "127.0.0.1", "bob", 50);
    flood.Finish();
    EXPECT_EQ(flood.Statuses()[401] + flood.Statuses()[429], 50);
  }
  // The guessing address must wait, even with the right password, and is told how long.
  Answer held = signIn(relay_, "127.0.0.1", "bob", kBobPassword);
  EXPECT_EQ(held.status, 429u);
  EXPECT_FALSE(held.retryAfter.empty());
  // The user from elsewhere gets in at once, and so does another user behind the guesser's
  // address (one NAT), whose few failures for bob do not stop everyone there.
  auto start = Clock::now();
  EXPECT_EQ(signIn(relay_, "127.0.0.2", "bob", kBobPassword).status, 200u);
  EXPECT_LT(Clock::now() - start, within);
  EXPECT_EQ(signIn(relay_, "127.0.0.1", "alice", kAlicePassword).status, 200u);
  // A few typos from a clean address are forgiven by the right password.
  for (int i = 0; i < kFreeTries - 1; ++i) {
    EXPECT_EQ(signIn(relay_, "127.0.0.4", "bob", "typo").status, 401u);
  }
  EXPECT_EQ(signIn(relay_, "127.0.0.4", "bob", kBobPassword).status, 200u);
  EXPECT_EQ(signIn(relay_, "127.0.0.4", "bob", "typo").status, 401u);
}

TEST_F(SignInLimits, ChecksBeyondTheQueueAreAnsweredBusy) {
  relay_.Start();
  // 200 guesses from 40 addresses, each for a user of its own: within every limit, but far more
  // than the 2 checks at a time and 16 waiting that the relay takes. The rest are told to come
  // back, and nothing else goes wrong.
  Flood flood(relay_, "", "nobody", 200, 40);
  flood.Finish();
  auto statuses = flood.Statuses();
  EXPECT_EQ(statuses[401] + statuses[429], 200);
  EXPECT_EQ(flood.Busy(), statuses[429]);
  EXPECT_GT(flood.Busy(), 0);
  EXPECT_EQ(signIn(relay_, "127.0.0.2", "alice", kAlicePassword).status, 200u);
}

TEST_F(SignInLimits, ForwardedForCountsOnlyFromATrustedProxy) {
  relay_.Start({"-trusted-proxy", "127.0.0.2", "-trusted-proxy", "10.9.0.0/16", "-trusted-proxy",
                "::1/128"});
  auto via = [](std::string forwarded) { return Headers{{"X-Forwarded-For", forwarded}}; };
  // Guesses for bob from one client behind the proxy...
  for (int i = 0; i < kFreeTries; ++i) {
    EXPECT_EQ(signIn(relay_, "127.0.0.2", "bob", "guess", via("203.0.113.9")).status, 401u);
  }
  // ...hold back that client, and nobody else behind the same proxy.
  EXPECT_EQ(signIn(relay_, "127.0.0.2", "bob", kBobPassword, via("203.0.113.9")).status, 429u);
  EXPECT_EQ(signIn(relay_, "127.0.0.2", "bob", kBobPassword, via("203.0.113.10")).status, 200u);
  EXPECT_TRUE(logs(relay_, "from 203.0.113.10 via 127.0.0.2:"));
  // The right-most address that is not a trusted proxy is the client's; what the client wrote
  // further left is not believed.
  EXPECT_EQ(
      signIn(relay_, "127.0.0.2", "bob", kBobPassword, via("203.0.113.9, 198.51.100.7, 10.9.3.4"))
          .status,
      200u);
  EXPECT_TRUE(logs(relay_, "from 198.51.100.7 via 127.0.0.2:"));
  // From anyone else the header is ignored: the held-back client's address does not hold back
  // a direct client that names it, and a malformed one is no error.
  EXPECT_EQ(signIn(relay_, "127.0.0.3", "bob", kBobPassword, via("203.0.113.9")).status, 200u);
  EXPECT_EQ(signIn(relay_, "127.0.0.3", "alice", kAlicePassword, via("not an address")).status,
            200u);
  EXPECT_TRUE(logs(relay_, "user alice from 127.0.0.3:"));
  // A trusted proxy's malformed header is refused, whatever is asked.
  for (std::string bad : {"banana", "203.0.113.9,", "203.0.113.9, , 10.9.0.1", "1.2.3.4:80",
                          "[::1]", "203.0.113.9;10.9.0.1"}) {
    Answer a = signIn(relay_, "127.0.0.2", "alice", kAlicePassword, via(bad));
    EXPECT_EQ(a.status, 400u) << bad;
    EXPECT_NE(a.body.find("X-Forwarded-For"), std::string::npos) << bad << ": " << a.body;
  }
  std::string many;
  for (int i = 0; i < 40; ++i) many += (i ? ", 10.9.0." : "10.9.0.") + std::to_string(i);
  EXPECT_EQ(signIn(relay_, "127.0.0.2", "alice", kAlicePassword, via(many)).status, 400u);
}

TEST(SignInLimitsOptions, AnUnusableTrustedProxyIsRefusedAtStart) {
  for (std::string bad : {"10.0.0.0/33", "example.com", "10.0.0/8", "::1/129", "", "1.2.3.4/"}) {
    servetest::Relay relay;
    faults::Child c({RELAY_BINARY, "-data", relay.DataDir(), "-listen", "127.0.0.1:0",
                     "-trusted-proxy", bad, "serve"},
                    faults::BridgeEnv());
    auto status = c.Wait(30s);
    ASSERT_TRUE(status) << bad;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << bad;
    EXPECT_TRUE(c.WaitLine(faults::Stream::Err, "-trusted-proxy: \"" + bad + "\"", 0, 10s))
        << bad << ": " << c.Text(faults::Stream::Err);
  }
}

TEST(SignInLimitsUpgrade, PasswordsHashedAtTheOlderCostSignInAndAreRehashed) {
  servetest::Relay relay;
  const auth::ScryptCost older{16384, 8, 1};  // what every relay before this one stored
  {
    auto st = store::Store::Open(relay.DataDir(), store::Options{older});
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_FALSE(st->AddUser("carol", "carol-Pw"));
    auto hash = st->PasswordHash("carol");
    ASSERT_TRUE(hash && *hash);
    ASSERT_EQ((*hash)->rfind("scrypt$16384$8$1$", 0), 0u);
  }
  relay.Start();
  EXPECT_EQ(signIn(relay, "127.0.0.1", "carol", "carol-Pw").status, 200u);
  auto stored = [&] {
    auto st = store::Store::Open(relay.DataDir());
    if (!st) return std::string();
    auto hash = st->PasswordHash("carol");
    return hash && *hash ? **hash : std::string();
  };
  EXPECT_TRUE(waitFor([&] { return stored().rfind("scrypt$131072$8$1$", 0) == 0; })) << stored();
  EXPECT_EQ(signIn(relay, "127.0.0.1", "carol", "carol-Pw").status, 200u);
  EXPECT_EQ(signIn(relay, "127.0.0.1", "carol", "carol-pw").status, 401u);
  EXPECT_TRUE(logs(relay, "Password of user carol rehashed"));
}

}  // namespace
