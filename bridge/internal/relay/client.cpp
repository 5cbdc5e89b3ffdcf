// The connection cycle: dial, hello, serve with a reader and a writer, tear down, pause, again.
#include "relay/client.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "logging/logging.hpp"
#include "relay/client_impl.hpp"
#include "relay/close_text.hpp"
#include "relay/endpoint.hpp"
#include "relay/proxy.hpp"
#include "relay/write_watch.hpp"
#include "relay/writer_schedule.hpp"

namespace relay {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The most the writer takes from the send queue for one network write.
constexpr std::size_t maxBatchBytes = 64 * 1024;

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// Closes the connection when the read deadline passes. The deadline moves with every message and
// pong; the watchdog re-arms itself until the reader is over.
struct ReadDeadline {
  explicit ReadDeadline(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point at;
  bool finished = false;
};

asio::awaitable<void> readWatchdog(std::shared_ptr<Conn> conn, std::shared_ptr<ReadDeadline> dl) {
  while (!dl->finished) {
    dl->timer.expires_at(dl->at);
    co_await dl->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (dl->finished) break;
    if (std::chrono::steady_clock::now() >= dl->at) {
      conn->CloseNetwork();
      break;
    }
  }
}

}  // namespace

// Messages the handlers may hold before the reader waits for them.
constexpr std::size_t maxHandling = 32;

ClientImpl::ClientImpl(config::Config cfg, tmux::Manager tmux, Timings timings)
    : cfg_(std::move(cfg)), tmux_(tmux), t_(timings) {}

ClientImpl::~ClientImpl() {
  // Handlers first (they attach terminals): what is pending is dropped, the one running
  // finishes. Then the terminals; their waits go with ioc_.
  ++generation_;
  handlers_.join();
  closeAllPTYs();
}

void ClientImpl::ConnectAndRun() {
  asio::co_spawn(ioc_, connectLoop(), [this](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        logging::Log(std::string("Connection loop failed: ") + ex.what());
      }
    }
    ioc_.stop();
  });
  ioc_.run();
}

void ClientImpl::Close() {
  std::lock_guard lock(closeMu_);
  if (!done_.Fire()) return;
  if (conn_) asio::post(ioc_, [c = conn_] { c->CloseNetwork(); });
}

asio::awaitable<void> ClientImpl::connectLoop() {
  for (;;) {
    auto conn = co_await connect();
    if (!conn) {
      logging::Log("Connection failed: " + conn.error().Text() + ", retrying in 5s...");
      if (co_await waitOrDone(t_.retryDelay)) co_return;
      continue;
    }
    co_await run(std::move(conn.value()));
    if (done_.Fired()) co_return;
    logging::Log("Disconnected, reconnecting in 5s...");
    // This pause does not end early on stop: the next dial notices it.
    co_await sleep(t_.retryDelay);
  }
}

asio::awaitable<errs::Result<std::shared_ptr<Conn>>> ClientImpl::connect() {
  auto ep = BuildEndpoint(cfg_.ServerURL, cfg_.Token);
  if (!ep) co_return ep.error();
  logging::Log("Connecting to " + ep->hostPort);
  auto proxy = ProxyFor(ProcessEnv(), *ep);
  if (!proxy) co_return errs::Error::Wrap("dial failed", proxy.error());
  auto conn = co_await Dial(*ep, *proxy, t_.dialTimeout);
  if (!conn) co_return errs::Error::Wrap("dial failed", conn.error());
  {
    std::lock_guard lock(closeMu_);
    conn_ = *conn;
  }
  co_return conn;
}

asio::awaitable<void> ClientImpl::run(std::shared_ptr<Conn> conn) {
  auto connDone = std::make_shared<OneShot>();
  lastPong_ = clock::now();
  if (auto err = co_await sendHello(*conn)) {
    logging::Log("Failed to send hello: " + err.Text());
    // Nothing else will use this connection: close it rather than leave it to the next dial.
    conn->CloseNetwork();
    co_return;
  }
  logging::Out("Connected!\n");
  co_await (writePump(conn, connDone) && readPump(conn, connDone));
  // Messages not handled yet are dropped, and what handlers still produce for this connection.
  ++generation_;
  closeAllPTYs();
}

asio::awaitable<errs::Error> ClientImpl::sendHello(Conn& conn) {
  protocol::BridgeHelloPayload hello;
  hello.Version = std::string(config::Version);
  hello.Hostname = hostName();
  hello.OS = "linux";
  hello.Sessions = co_await listSessions();
  auto msg = protocol::NewMessage(std::string(protocol::TypeBridgeHello), hello);
  if (!msg) co_return msg.error();
  std::string text = protocol::Encode(*msg);
  co_return co_await conn.WriteText(text);
}

asio::awaitable<void> ClientImpl::readPump(std::shared_ptr<Conn> conn,
                                           std::shared_ptr<OneShot> connDone) {
  auto dl = std::make_shared<ReadDeadline>(co_await asio::this_coro::executor);
  dl->at = clock::now() + t_.pongWait;
  conn->OnPong([this, dl] {
    auto now = clock::now();
    lastPong_ = now;
    dl->at = now + t_.pongWait;
  });
  asio::co_spawn(dl->timer.get_executor(), readWatchdog(conn, dl), asio::detached);

  std::string data;
  ReadResult failure;
  for (;;) {
    failure = co_await conn->Read(data);
    if (failure.err) break;
    dl->at = clock::now() + t_.pongWait;
    auto msg = protocol::Decode(data);
    if (!msg) {
      logging::Log("Invalid message: " + msg.error().Text());
      continue;
    }
    co_await handOff(std::move(*msg), connDone);
    if (connDone->Fired()) break;
  }

  dl->finished = true;
  dl->timer.cancel();
  conn->OnPong(nullptr);
  if (failure.closeCode != 0 && failure.closeCode != 1001 && failure.closeCode != 1006) {
    logging::Log("Read error: " + failure.err.Text());
  }
  connDone->Fire();
  conn->CloseNetwork();
}

asio::awaitable<void> ClientImpl::handOff(protocol::Message msg,
                                          std::shared_ptr<OneShot> connDone) {
  BellSubscription onConnDone(*connDone, handlerRoomBell_);
  while (handling_ >= maxHandling) {
    handlerRoomBell_.Arm();
    if (connDone->Fired()) co_return;
    co_await handlerRoomBell_.Wait();
  }
  ++handling_;
  asio::post(handlers_, [this, msg = std::move(msg), gen = generation_.load()] {
    if (gen == generation_.load()) {
      handlingGeneration_ = gen;
      handleMessage(msg);
    }
    asio::post(ioc_, [this] {
      --handling_;
      handlerRoomBell_.Ring();
    });
  });
}

asio::awaitable<std::optional<std::vector<protocol::SessionInfo>>> ClientImpl::listSessions() {
  co_return co_await asio::co_spawn(
      handlers_,
      [this]() -> asio::awaitable<std::optional<std::vector<protocol::SessionInfo>>> {
        co_return tmux_.ListSessions();
      },
      asio::use_awaitable);
}

asio::awaitable<void> ClientImpl::writePump(std::shared_ptr<Conn> conn,
                                            std::shared_ptr<OneShot> connDone) {
  BellSubscription onDone(done_, writerBell_);
  BellSubscription onConnDone(*connDone, writerBell_);
  auto ex = co_await asio::this_coro::executor;
  auto watch = std::make_shared<WriteWatch>(ex, conn, t_.writeWait);
  WriterSchedule schedule(t_.pingPeriod, t_.healthCheck, t_.pongWait, clock::now());
  // Rings the writer when a ping or a health check is due; re-armed only when those move, so
  // waiting for messages needs no timer of its own.
  asio::steady_timer due(ex);
  auto scheduleDue = [&] {
    due.expires_at(schedule.nextDue());
    due.async_wait([this](boost::system::error_code ec) {
      if (!ec) writerBell_.Ring();
    });
  };
  scheduleDue();
  auto over = [&] { return done_.Fired() || connDone->Fired(); };
  std::vector<std::string> batch;

  while (!over()) {
    auto now = clock::now();
    auto next = schedule.Decide(now, !send_.Empty());
    if (next.action == WriterSchedule::Action::CheckHealth) {
      scheduleDue();
      if (schedule.Dead(now, lastPong_)) {
        logging::Log("Connection appears dead (no pong for " + FormatDuration(now - lastPong_) +
                     "), forcing reconnect");
        break;
      }
    } else if (next.action == WriterSchedule::Action::Ping) {
      scheduleDue();
      if (auto err = co_await writeWithDeadline(*watch, *conn, nullptr)) {
        logging::Log("Ping failed: " + err.Text());
        break;
      }
    } else if (next.action == WriterSchedule::Action::Send) {
      // Whatever has piled up leaves in one network write.
      auto taken = send_.PopBatch(batch, maxBatchBytes);
      if (taken.resume) resumeTerminals();
      if (auto err = co_await writeWithDeadline(*watch, *conn, &batch)) {
        logging::Log("Write error: " + err.Text());
        break;
      }
    } else {
      writerBell_.Arm();
      if (over() || !send_.Empty() || clock::now() >= next.until) {
        writerBell_.Disarm();
        continue;
      }
      co_await writerBell_.Wait();
    }
  }
  watch->Stop();
  // The reader may be waiting for the handlers rather than the network: it ends too.
  connDone->Fire();
  conn->CloseNetwork();
}

// Writes text messages, or a ping when texts is null; the watch closes the connection if the
// write has not finished within writeWait.
asio::awaitable<errs::Error> ClientImpl::writeWithDeadline(WriteWatch& watch, Conn& conn,
                                                           const std::vector<std::string>* texts) {
  watch.Started();
  errs::Error err;
  if (texts) {
    err = co_await conn.WriteTexts(*texts);
  } else {
    err = co_await conn.Ping();
  }
  watch.Finished();
  if (err && watch.TimedOut()) {
    co_return errs::Error::New("i/o timeout: write took longer than " +
                               FormatDuration(t_.writeWait));
  }
  co_return err;
}

asio::awaitable<bool> ClientImpl::waitOrDone(std::chrono::milliseconds d) {
  Bell bell(co_await asio::this_coro::executor);
  BellSubscription sub(done_, bell);
  auto until = clock::now() + d;
  while (!done_.Fired() && clock::now() < until) {
    bell.Arm();
    if (done_.Fired()) break;
    co_await bell.Wait(until);
  }
  co_return done_.Fired();
}

asio::awaitable<void> ClientImpl::sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::unique_ptr<Client> NewClient(config::Config cfg, tmux::Manager tmux, Timings timings) {
  return std::make_unique<ClientImpl>(std::move(cfg), tmux, timings);
}

}  // namespace relay
