// How long a legitimate sign-in takes while wrong guesses arrive at a steady rate from many
// loopback source addresses (127.0.1.1 ...), against the real vellicor-relay on 127.0.0.1. The
// legitimate user signs in every half second, first with no flood, then during it from the address
// it used before (127.0.0.2), then from addresses it never used.
//
//   bench_signin [--relay PATH] [--rate GUESSES_PER_S] [--addresses N] [--seconds S]
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay_run.hpp"
#include "store/store.hpp"

#ifndef VELLICOR_RELAY_PROGRAM
#define VELLICOR_RELAY_PROGRAM "vellicor-relay"
#endif

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kPassword = "owner-Pw-3b8e";

// One POST /login from source on a connection of its own: the status, 0 when none came.
asio::awaitable<unsigned> signIn(std::string source, std::uint16_t port, std::string user,
                                 std::string password) {
  auto ex = co_await asio::this_coro::executor;
  boost::beast::tcp_stream stream(ex);
  stream.expires_after(30s);
  auto tuple = asio::as_tuple(asio::use_awaitable);
  boost::system::error_code ec;
  stream.socket().open(asio::ip::tcp::v4(), ec);
  if (!ec) stream.socket().bind({asio::ip::make_address(source), 0}, ec);
  if (ec) co_return 0;
  asio::ip::tcp::endpoint relay(asio::ip::make_address("127.0.0.1"), port);
  if (auto [e] = co_await stream.async_connect(relay, tuple); e) co_return 0;
  http::request<http::string_body> req{http::verb::post, "/login", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::content_type, "application/json");
  req.body() = "{\"user\":\"" + user + "\",\"password\":\"" + password + "\"}";
  req.prepare_payload();
  if (auto [e, n] = co_await http::async_write(stream, req, tuple); e) co_return 0;
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  if (auto [e, n] = co_await http::async_read(stream, buffer, res, tuple); e) co_return 0;
  co_return res.result_int();
}

struct Options {
  std::string relay = VELLICOR_RELAY_PROGRAM;
  int rate = 1000;
  int addresses = 50;
  double seconds = 20;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    std::string value = argv[i + 1];
    if (name == "--relay") {
      o.relay = value;
    } else if (name == "--rate") {
      o.rate = std::stoi(value);
    } else if (name == "--addresses") {
      o.addresses = std::stoi(value);
    } else if (name == "--seconds") {
      o.seconds = std::stod(value);
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && o.rate > 0 && o.addresses > 0 && o.addresses <= 250 && o.seconds > 0;
}

struct Samples {
  std::vector<double> ms;
  int refused = 0;
};

// The legitimate user every half second for `seconds`: from 127.0.0.2, where it signed in before,
// or each time from an address it never used (127.0.2.x).
Samples legitimate(std::uint16_t port, double seconds, bool fresh = false) {
  Samples out;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  for (int n = 1; Clock::now() < until; ++n) {
    asio::io_context ctx;
    unsigned status = 0;
    const auto start = Clock::now();
    std::string source = fresh ? "127.0.2." + std::to_string(n % 250 + 1) : "127.0.0.2";
    asio::co_spawn(ctx, signIn(source, port, "owner", kPassword),
                   [&](std::exception_ptr, unsigned s) { status = s; });
    ctx.run();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (status == 200) {
      out.ms.push_back(ms);
    } else {
      ++out.refused;
    }
    std::this_thread::sleep_until(start + 500ms);
  }
  return out;
}

void report(const char* what, Samples s) {
  if (s.ms.empty()) {
    std::printf("%-28s no sign-in succeeded (%d refused)\n", what, s.refused);
    return;
  }
  std::sort(s.ms.begin(), s.ms.end());
  auto at = [&](double q) { return s.ms[static_cast<std::size_t>(q * (s.ms.size() - 1))]; };
  std::printf("%-28s %3zu sign-ins: median %6.0f ms, p90 %6.0f ms, max %6.0f ms; %d refused\n",
              what, s.ms.size(), at(0.5), at(0.9), s.ms.back(), s.refused);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: %s [--relay PATH] [--rate GUESSES_PER_S] [--addresses N (1-250)] "
                 "[--seconds S]\n",
                 argv[0]);
    return 2;
  }
  char pattern[] = "/tmp/bench-signin-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  {
    auto st = store::Store::Open(dir + "/data");
    if (!st || st->AddUser("owner", kPassword) || st->AddUser("target", "target-Pw")) {
      std::fprintf(stderr, "cannot seed the relay's data in %s\n", dir.c_str());
      return 1;
    }
  }
  relaybench::RelayRun relay;
  if (auto err = relay.Start(o.relay, dir + "/data", dir + "/relay.log")) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  std::printf("relay on 127.0.0.1:%u; %d guesses/s from %d addresses for %.0f s\n", relay.Port(),
              o.rate, o.addresses, o.seconds);
  report("no flood:", legitimate(relay.Port(), 5));

  // The flood: one guess every 1/rate s, each on a connection of its own, round the addresses,
  // at the known user and unknown ones alike.
  asio::io_context flood;
  std::map<unsigned, long> statuses;
  std::atomic<bool> stop{false};
  long sent = 0;
  asio::co_spawn(
      flood,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer tick(flood);
        const auto period = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / o.rate));
        auto next = Clock::now();
        while (!stop) {
          const std::string source = "127.0.1." + std::to_string(1 + sent % o.addresses);
          const std::string user = sent % 2 ? "target" : "nobody" + std::to_string(sent % 97);
          asio::co_spawn(flood, signIn(source, relay.Port(), user, "guess" + std::to_string(sent)),
                         [&](std::exception_ptr, unsigned s) { ++statuses[s]; });
          ++sent;
          next += period;
          tick.expires_at(next);
          co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
        }
      },
      asio::detached);
  std::thread flooding([&] { flood.run(); });
  std::this_thread::sleep_for(2s);  // the flood under way
  Samples during = legitimate(relay.Port(), o.seconds);
  Samples fresh = legitimate(relay.Port(), o.seconds / 2, true);
  stop = true;
  flooding.join();
  report("during the flood:", during);
  report("  from fresh addresses:", fresh);
  long answered = 0;
  std::string by;
  for (auto [status, n] : statuses) {
    answered += n;
    by += " " + (status ? std::to_string(status) : std::string("none")) + ": " + std::to_string(n);
  }
  std::printf("guesses sent %ld (%.0f/s), answered by status:%s\n", sent,
              sent / (o.seconds * 1.5 + 2), by.c_str());
  std::printf("the relay logged %zu lines about failed or refused sign-ins\n",
              relay.LogCount("Sign-in ") + relay.LogCount("sign-ins in the last minute"));
  relay.Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return during.ms.empty() ? 1 : 0;
}
