// A node dies: recoveryBridges fake bridges on each node, and a page on node 1 with terminals
// open on machines whose bridges are on node 3. Node 3 is killed with SIGKILL; its fake bridges
// see their connection end, wait retrySeconds as the real bridge does, and dial node 1 or node 2
// (half each, as a balancer spreads them; the other when one refuses). From the kill the page
// types a marker into every terminal not yet back, every 250 ms, and a terminal counts as usable
// again when its marker comes back through the fake bridge's echo.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <filesystem>
#include <memory>
#include <thread>

#include "fake_bridge.hpp"
#include "fleet.hpp"
#include "page.hpp"
#include "parts.hpp"
#include "seed.hpp"
#include "sign_in.hpp"
#include "store/store.hpp"
#include "stream/proc.hpp"
#include "support/tmux/wait.hpp"

namespace clusterbench {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using relaybench::Clock;
using relaybench::FakeBridge;
using relaybench::Fleet;
using relaybench::Page;

constexpr std::string_view kSession = "s";
constexpr auto kProbePeriod = 250ms;
constexpr std::size_t kWindow = 100;  // dials under way at once at the start

std::string moverName(int i) {
  return "moving-" + std::to_string(i + 1);
}

// A fake bridge that dials again after its connection ends, as the real bridge does.
class Mover : public std::enable_shared_from_this<Mover> {
 public:
  Mover(asio::any_io_executor executor, std::string token, std::uint16_t first,
        std::array<std::uint16_t, 2> others, std::chrono::milliseconds retry)
      : executor_(std::move(executor)),
        token_(std::move(token)),
        first_(first),
        others_(others),
        retry_(retry),
        timer_(executor_) {}

  asio::awaitable<errs::Error> Connect() { co_return co_await dial(first_); }

  void Close() {
    closed_ = true;
    timer_.cancel();
    if (bridge_) bridge_->Close();
  }

  bool Up() const { return bridge_ && bridge_->Up(); }
  bool Moved() const { return moved_ && Up(); }
  std::uint64_t Attaches() const { return bridge_ ? bridge_->Count().attaches : 0; }

 private:
  asio::awaitable<errs::Error> dial(std::uint16_t port) {
    FakeBridge::Options o;
    o.port = port;
    o.token = token_;
    o.sessions = {std::string(kSession)};
    o.echo = true;
    std::weak_ptr<Mover> weak = weak_from_this();
    o.onEnd = [weak] {
      if (auto self = weak.lock(); self && !self->closed_) {
        asio::co_spawn(self->executor_, self->redial(), asio::detached);
      }
    };
    auto bridge = std::make_shared<FakeBridge>(executor_, std::move(o));
    auto err = co_await bridge->Connect();
    if (!err) bridge_ = std::move(bridge);
    co_return err;
  }

  asio::awaitable<void> redial() {
    auto self = shared_from_this();
    for (std::size_t attempt = 0; !closed_; ++attempt) {
      timer_.expires_after(retry_);
      co_await timer_.async_wait(relaybench::asTuple);
      if (closed_) co_return;
      if (!co_await dial(others_[(pick_ + attempt) % 2])) {
        moved_ = true;
        co_return;
      }
    }
  }

 public:
  std::size_t pick_ = 0;  // which of the others it dials first

 private:
  asio::any_io_executor executor_;
  std::string token_;
  std::uint16_t first_;
  std::array<std::uint16_t, 2> others_;
  std::chrono::milliseconds retry_;
  asio::steady_timer timer_;
  std::shared_ptr<FakeBridge> bridge_;
  bool closed_ = false;
  bool moved_ = false;
};

asio::awaitable<void> dialMovers(std::vector<std::shared_ptr<Mover>>* movers, std::size_t* next,
                                 std::size_t* failed, std::size_t* running) {
  while (*next < movers->size()) {
    auto& m = (*movers)[(*next)++];
    if (co_await m->Connect()) ++*failed;
  }
  --*running;
}

// The terminals' markers on the loop: "@N#" typed into terminal N, found in its echo.
struct Probe {
  std::vector<std::string> ids;                        // machine of terminal N
  std::vector<std::optional<Clock::time_point>> back;  // its marker came back after the kill
  bool armed = false;
  std::string carry;  // a marker split over two messages

  void Feed(std::string_view bytes, Clock::time_point at) {
    if (!armed) return;
    carry += bytes;
    for (auto open = carry.find('@'); open != std::string::npos; open = carry.find('@', open)) {
      const auto close = carry.find('#', open);
      if (close == std::string::npos) break;
      std::size_t n = 0;
      auto [end, ec] = std::from_chars(carry.data() + open + 1, carry.data() + close, n);
      if (ec == std::errc() && end == carry.data() + close && n < back.size() && !back[n]) {
        back[n] = at;
      }
      open = close;
    }
    const auto last = carry.rfind('@');
    carry = last == std::string::npos || carry.find('#', last) != std::string::npos
                ? std::string()
                : carry.substr(last, 32);
  }
};

asio::awaitable<void> probeLoop(std::shared_ptr<Page> page, std::shared_ptr<Probe> probe,
                                std::shared_ptr<bool> stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!*stop && !page->Ended()) {
    for (std::size_t n = 0; n < probe->ids.size(); ++n) {
      if (!probe->back[n])
        page->Input(probe->ids[n], std::string(kSession), "@" + std::to_string(n) + "#");
    }
    timer.expires_after(kProbePeriod);
    co_await timer.async_wait(relaybench::asTuple);
  }
}

}  // namespace

errs::Error MeasureRecovery(relaybench::Loop& loop, const Options& o, const std::string& dir,
                            Results& out) {
  const int r = o.recoveryBridges;
  const std::string data = dir + "/recovery-data";
  std::filesystem::create_directories(data);
  Progress("recovery: seeding " + std::to_string(3 * r) + " machines");
  auto accounts = relaybench::Seed(data, 2 * r);
  if (!accounts) return accounts.error();
  std::vector<std::string> moverTokens;
  {
    auto st = store::Store::Open(data);
    if (!st) return st.error();
    for (int i = 0; i < r; ++i) {
      auto token = st->AddMachine(moverName(i), accounts->user);
      if (!token) return token.error();
      moverTokens.push_back(std::move(*token));
    }
  }
  ClusterRun cluster;
  if (auto err = cluster.Start(o.relay, o.redis, data, dir, "recovery")) return err;
  const std::array<std::uint16_t, 2> survivors{cluster.Node(0).Port(), cluster.Node(1).Port()};
  const auto retry = std::chrono::milliseconds(static_cast<long long>(o.retrySeconds * 1000));

  Progress("recovery: " + std::to_string(r) + " fake bridges on each node");
  // The page has a loop of its own, so that the fake bridges' loop does not slow its reading.
  relaybench::Loop pageLoop;
  struct State {
    std::vector<std::shared_ptr<Fleet>> fleets;
    std::vector<std::shared_ptr<Mover>> movers;
    std::size_t next = 0, failed = 0, running = 0;
    std::shared_ptr<Page> page;
    std::shared_ptr<Probe> probe = std::make_shared<Probe>();
    std::shared_ptr<bool> stop = std::make_shared<bool>(false);
  } s;
  loop.Call([&] {
    for (int i = 0; i < 2; ++i) {
      const auto from = accounts->idleTokens.begin() + i * r;
      s.fleets.push_back(std::make_shared<Fleet>(loop.Executor(), survivors[i],
                                                 std::vector<std::string>(from, from + r), 30s));
      s.fleets.back()->Start();
    }
    for (int i = 0; i < r; ++i) {
      s.movers.push_back(std::make_shared<Mover>(loop.Executor(), moverTokens[i],
                                                 cluster.Node(2).Port(), survivors, retry));
      s.movers.back()->pick_ = static_cast<std::size_t>(i % 2);
    }
    s.running = std::min(kWindow, s.movers.size());
    for (std::size_t i = 0; i < s.running; ++i) {
      asio::co_spawn(loop.Executor(), dialMovers(&s.movers, &s.next, &s.failed, &s.running),
                     asio::detached);
    }
  });
  struct Release {
    relaybench::Loop& loop;
    relaybench::Loop& pageLoop;
    State& s;
    ~Release() {
      pageLoop.Call([this] {
        *s.stop = true;
        if (s.page) {
          s.page->SetHandler(nullptr);
          s.page->Close();
        }
      });
      loop.Call([this] {
        for (auto& f : s.fleets) f->Close();
        for (auto& m : s.movers) m->Close();
      });
    }
  } release{loop, pageLoop, s};

  const bool settled = support::WaitUntil(
      [&] {
        return loop.Call([&] {
          bool done = s.running == 0;
          for (auto& f : s.fleets) done = done && f->Count().settledSeconds.has_value();
          return done;
        });
      },
      std::chrono::seconds(60 + r / 50));
  if (!settled) return errs::Error::New("the fake bridges did not all settle in time");
  if (auto failed = loop.Call([&] { return s.failed; })) {
    return errs::Error::New(std::to_string(failed) + " fake bridge(s) of node 3 were refused");
  }

  auto cookie =
      loop.Await(relaybench::SignIn(cluster.Node(0).Port(), accounts->user, accounts->password));
  if (!cookie) return cookie.error();
  // The page dials node 1 again when its connection ends, and opens its terminals again, as the
  // page in the browser does.
  auto openPage = [&]() -> errs::Error {
    auto page = pageLoop.Call([&] {
      return std::make_shared<Page>(pageLoop.Executor(), cluster.Node(0).Port(), *cookie);
    });
    if (auto err = pageLoop.Await(page->Connect())) return errs::Error::Wrap("the page", err);
    pageLoop.Call([&] {
      auto probe = s.probe;
      page->SetHandler([probe](std::string_view b, Clock::time_point at) { probe->Feed(b, at); });
      for (const auto& id : s.probe->ids) page->Open(id, std::string(kSession), 80, 24);
      if (s.page) s.page->SetHandler(nullptr);
      s.page = page;
      if (s.probe->armed) {
        asio::co_spawn(pageLoop.Executor(), probeLoop(s.page, s.probe, s.stop), asio::detached);
      }
    });
    return {};
  };
  if (auto err = openPage()) return err;
  auto onlineCount = [&] {
    return pageLoop.Call([&] {
      int n = 0;
      for (int i = 0; i < r; ++i) {
        auto m = s.page->Machine(moverName(i));
        if (m && m->online) ++n;
      }
      return n;
    });
  };
  if (!support::WaitUntil([&] { return onlineCount() == r; }, 60s)) {
    return errs::Error::New("the page on node 1 did not see node 3's machines online within 60 s");
  }
  Progress("recovery: the page opens " + std::to_string(o.terminals) + " terminals");
  pageLoop.Call([&] {
    for (int n = 0; n < o.terminals; ++n) {
      s.probe->ids.push_back(s.page->Machine(moverName(n))->id);
      s.probe->back.emplace_back();
      s.page->Open(s.probe->ids.back(), std::string(kSession), 80, 24);
    }
  });
  if (!support::WaitUntil(
          [&] {
            return pageLoop.Call(
                [&] { return s.page->Count().resets >= static_cast<std::uint64_t>(o.terminals); });
          },
          60s)) {
    return errs::Error::New("the page's terminals did not all open within 60 s: " +
                            pageLoop.Call([&] { return s.page->LastError(); }));
  }
  std::this_thread::sleep_for(1s);

  RecoveryFigures f;
  f.bridges = r;
  f.terminals = o.terminals;
  f.retrySeconds = o.retrySeconds;
  Progress("recovery: SIGKILL to node 3");
  const auto resets0 = pageLoop.Call([&] { return s.page->Count().resets; });
  std::array<std::optional<std::uint64_t>, 3> cpu0{bench::CpuTickNanos(cluster.Node(0).Pid()),
                                                   bench::CpuTickNanos(cluster.Node(1).Pid()),
                                                   bench::CpuTickNanos(cluster.RedisPid())};
  const auto killedAt = Clock::now();
  cluster.Node(2).Kill();
  pageLoop.Call([&] {
    s.probe->armed = true;
    asio::co_spawn(pageLoop.Executor(), probeLoop(s.page, s.probe, s.stop), asio::detached);
  });
  auto since = [&] { return std::chrono::duration<double>(Clock::now() - killedAt).count(); };
  const auto deadline =
      killedAt + std::chrono::seconds(60) + 2 * retry + std::chrono::milliseconds(20 * r);
  std::uint64_t resetsBefore = 0;  // those of pages that ended
  while (Clock::now() < deadline) {
    if (pageLoop.Call([&] { return s.page->Ended(); })) {
      if (++f.pageRedials == 1) f.pageEndedSeconds = since();
      resetsBefore += pageLoop.Call([&] { return s.page->Count().resets; });
      if (auto err = openPage()) return err;
      continue;
    }
    const std::vector<bool> moved = loop.Call([&] {
      std::vector<bool> out;
      for (const auto& m : s.movers) out.push_back(m->Moved());
      return out;
    });
    auto [offline, onlineMoved, back] = pageLoop.Call([&] {
      int off = 0, on = 0, t = 0;
      for (int i = 0; i < r; ++i) {
        auto m = s.page->Machine(moverName(i));
        if (m && !m->online) {
          ++off;
        } else if (m && moved[static_cast<std::size_t>(i)]) {
          ++on;
        }
      }
      for (const auto& b : s.probe->back) t += b ? 1 : 0;
      return std::tuple(off, on, t);
    });
    if (!f.offlineSeconds && offline == r) f.offlineSeconds = since();
    if (!f.allOnlineSeconds && onlineMoved == r) f.allOnlineSeconds = since();
    f.terminalsBack = back;
    if (f.allOnlineSeconds && back == o.terminals) break;
    std::this_thread::sleep_for(20ms);
  }
  const std::array<std::optional<std::uint64_t>, 3> cpu1{bench::CpuTickNanos(cluster.Node(0).Pid()),
                                                         bench::CpuTickNanos(cluster.Node(1).Pid()),
                                                         bench::CpuTickNanos(cluster.RedisPid())};
  f.measuredSeconds = since();
  for (std::size_t i = 0; i < 3; ++i) {
    f.cpuMs[i] = cpu0[i] && cpu1[i] ? double(*cpu1[i] - *cpu0[i]) / 1e6 : 0;
  }
  pageLoop.Call([&] {
    *s.stop = true;
    std::optional<Clock::time_point> first, last;
    for (const auto& b : s.probe->back) {
      if (!b) continue;
      if (!first || *b < *first) first = b;
      if (!last || *b > *last) last = b;
    }
    if (first) f.firstTerminalSeconds = std::chrono::duration<double>(*first - killedAt).count();
    if (last && f.terminalsBack == o.terminals) {
      f.lastTerminalSeconds = std::chrono::duration<double>(*last - killedAt).count();
    }
    f.resets = resetsBefore + s.page->Count().resets - resets0;
  });
  loop.Call([&] {
    for (auto& m : s.movers) {
      if (m->Moved()) ++f.reconnected;
      f.attaches += m->Moved() ? m->Attaches() : 0;
    }
  });
  out.recovery = f;
  return {};
}

}  // namespace clusterbench
