// The connection cycle: dial, hello, serve with a reader and a writer, tear down, pause, again.
//
// One event loop owns the connection, its timers, the send queue (writer.hpp), the terminals and
// the hand-off of incoming messages (hand_off.hpp). The relay's messages run tmux commands that
// block, so they are carried out on the orders of a pool of their own, one order per session;
// the orders and the loop meet only by posting to each other (see loop.hpp). While connected, a
// session watch lists tmux's sessions once a period (session_watch.hpp).
#include "relay/client.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <future>
#include <utility>

#include "logging/logging.hpp"
#include "logging/peer_text.hpp"
#include "relay/await.hpp"
#include "relay/conn.hpp"
#include "relay/deadline.hpp"
#include "relay/dispatch.hpp"
#include "relay/endpoint.hpp"
#include "relay/hand_off.hpp"
#include "relay/loop.hpp"
#include "relay/output_message.hpp"
#include "relay/proxy.hpp"
#include "relay/session_commands.hpp"
#include "relay/session_watch.hpp"
#include "relay/terminals.hpp"
#include "relay/writer.hpp"

namespace relay {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

using clock = std::chrono::steady_clock;

// How long a handler waits for the loop to say whether a session is attached. The loop never
// takes that long while it runs; it only stops answering once the bridge is ending.
constexpr auto attachedAnswerWait = std::chrono::seconds(2);

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

class ClientImpl final : public Client {
 public:
  ClientImpl(config::Config cfg, tmux::Manager tmux, Timings timings)
      : cfg_(std::move(cfg)),
        t_(timings),
        tmux_(tmux),
        terminals_(ioc_.get_executor(),
                   [this](std::string_view session, std::string_view data, bool prompt) {
                     writer_.Output(session, data, prompt, clock::now());
                   }),
        writer_(ioc_.get_executor(), terminals_, t_),
        watch_(ioc_.get_executor(), tmux_, t_.sessionWatch,
               [this](std::string msg) {
                 // Only a change: the relay has every list sent before, in the order listed.
                 if (msg != lastSessionList_) sessionList(std::move(msg));
               }),
        handOff_(
            ioc_.get_executor(), terminals_,
            [this](std::uint64_t connection, const std::function<void(SessionCommands&)>& work) {
              Calls calls(*this, connection);
              SessionCommands sessions(tmux_, calls);
              work(sessions);
              return sessions.ListWanted();
            }) {}

  ~ClientImpl() override {
    // The watch lets go of the orders' pool, then the orders (they attach terminals): what is
    // pending is dropped, what is running finishes. The terminals close with their table; their
    // waits go with ioc_.
    watch_.Stop();
    handOff_.Drop();
    handOff_.Join();
  }

  void ConnectAndRun() override {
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

  void Close() override {
    asio::post(ioc_, [this] { stop(true); });
  }

 private:
  // The loop as the work of one connection's messages sees it (loop.hpp): what the work posts
  // is dropped when that connection has ended meanwhile.
  class Calls final : public Loop {
   public:
    Calls(ClientImpl& c, std::uint64_t connection) : c_(c), connection_(connection) {}

    void QueueSessionList(std::string msg) override {
      onLoop([&c = c_, msg = std::move(msg)]() mutable { c.sessionList(std::move(msg)); });
    }

    void QueueReplay(std::string name, std::vector<std::string> msgs) override {
      onLoop([&c = c_, name = std::move(name), msgs = std::move(msgs)]() mutable {
        c.writer_.Replay(name, std::move(msgs));
      });
    }

    void AddTerminal(std::string name, std::unique_ptr<tmux::PTY> pty,
                     std::string history) override {
      // A terminal that comes too late for its connection is closed with the dropped work.
      onLoop([&c = c_, name = std::move(name), pty = std::move(pty),
              history = std::move(history)]() mutable {
        if (!history.empty()) c.writer_.Replay(name, {OutputMessage(name, history)});
        c.terminals_.Add(name, std::move(pty));
      });
    }

    void WithTerminal(std::string name, std::function<void(Terminal&)> fn) override {
      onLoop(
          [&c = c_, name = std::move(name), fn = std::move(fn)] { c.terminals_.With(name, fn); });
    }

    std::optional<std::string> AttachedTTY(const std::string& name) override {
      auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
      auto attached = answer->get_future();
      asio::post(c_.ioc_, [&c = c_, answer, name] {
        std::optional<std::string> tty;
        c.terminals_.With(name, [&](Terminal& t) { tty = t.TTY(); });
        answer->set_value(std::move(tty));
      });
      if (attached.wait_for(attachedAnswerWait) != std::future_status::ready) return std::nullopt;
      return attached.get();
    }

    void Shutdown() override {
      // Unlike Close, the connection is left to the writer, which sees the stop and ends it.
      asio::post(c_.ioc_, [&c = c_] { c.stop(false); });
    }

   private:
    template <class Fn>
    void onLoop(Fn fn) {
      asio::post(c_.ioc_, [&c = c_, fn = std::move(fn), connection = connection_]() mutable {
        if (connection == c.handOff_.Connection()) fn();
      });
    }

    ClientImpl& c_;
    std::uint64_t connection_;
  };

  // ---- on the loop ----

  // Every list goes to the relay in the order it was listed: all are listed on the order of work
  // about no session, which posts each here as it is taken.
  void sessionList(std::string msg) {
    lastSessionList_ = msg;
    writer_.SessionList(std::move(msg));
  }

  // The bridge stops for good; with closeNow the connection goes at once, else with the writer.
  void stop(bool closeNow) {
    stopped_ = true;
    retryPause_.cancel();
    writer_.Stop();
    if (closeNow && conn_) conn_->CloseNetwork();
  }

  // Whichever of reader and writer ends first ends the other.
  void endConnection(Conn& conn) {
    connOver_ = true;
    writer_.End();
    handOff_.Close();
    conn.CloseNetwork();
  }

  asio::awaitable<void> pause(std::chrono::milliseconds d) {
    if (stopped_) co_return;
    retryPause_.expires_after(d);
    co_await retryPause_.async_wait(asTuple);
  }

  asio::awaitable<void> connectLoop() {
    while (!stopped_) {
      auto conn = co_await connect();
      if (!conn) {
        logging::Log("Connection failed: " + logging::PeerText(conn.error().Text()) +
                     ", retrying in 5s...");
        co_await pause(t_.retryDelay);
        continue;
      }
      conn_ = *conn;
      co_await serve(std::move(conn.value()));
      conn_.reset();
      if (stopped_) break;
      if (std::exchange(relayRestarted_, false)) {
        logging::Log("The relay is restarting, reconnecting now...");
        continue;
      }
      logging::Log("Disconnected, reconnecting in 5s...");
      co_await pause(t_.retryDelay);
    }
  }

  asio::awaitable<errs::Result<std::shared_ptr<Conn>>> connect() {
    auto ep = BuildEndpoint(cfg_.ServerURL, cfg_.Token);
    if (!ep) co_return ep.error();
    logging::Log("Connecting to " + ep->hostPort);
    auto proxy = ProxyFor(ProcessEnv(), *ep);
    if (!proxy) co_return errs::Error::Wrap("dial failed", proxy.error());
    auto conn = co_await Dial(*ep, *proxy, t_.dialTimeout);
    if (!conn) co_return errs::Error::Wrap("dial failed", conn.error());
    co_return conn;
  }

  asio::awaitable<void> serve(std::shared_ptr<Conn> conn) {
    connOver_ = false;
    live_ = Liveness{clock::now(), false};
    if (auto err = co_await sendHello(*conn)) {
      logging::Log("Failed to send hello: " + logging::PeerText(err.Text()));
      conn->CloseNetwork();
      co_return;
    }
    logging::Out("Connected!\n");
    handOff_.Open();
    watch_.Start(handOff_.General());
    co_await (writePump(conn) && readPump(conn));
    watch_.Stop();
    // Messages not handled yet are dropped, and what their work still produces for this
    // connection.
    handOff_.Drop();
    terminals_.CloseAll();
  }

  asio::awaitable<errs::Error> sendHello(Conn& conn) {
    protocol::BridgeHelloPayload hello;
    hello.Version = std::string(config::Version);
    hello.Hostname = hostName();
    hello.OS = "linux";
    // Listed on the order of work about no session: a hung tmux holds up the hello, never the
    // loop.
    // The answer comes back by a post to the loop, which wakes the wait: no executor of the
    // handlers' pool is held on the loop.
    auto listed = std::make_shared<std::optional<std::vector<protocol::SessionInfo>>>();
    auto done = std::make_shared<asio::steady_timer>(ioc_, asio::steady_timer::time_point::max());
    const std::uint64_t connection = handOff_.Connection();
    handOff_.RunGeneral(
        [this, listed, connection] {
          Calls calls(*this, connection);
          *listed = SessionCommands(tmux_, calls).List();
        },
        [done] { done->cancel(); });
    boost::system::error_code waited;
    co_await done->async_wait(asio::redirect_error(asio::use_awaitable, waited));
    hello.Sessions = std::move(*listed);
    lastSessionList_ = protocol::Encode(protocol::NewMessage(
        protocol::TypeSessionList, protocol::SessionListPayload{hello.Sessions}));
    co_return co_await conn.WriteText(
        protocol::Encode(protocol::NewMessage(protocol::TypeBridgeHello, hello)));
  }

  asio::awaitable<void> writePump(std::shared_ptr<Conn> conn) {
    co_await writer_.Run(conn, live_);
    endConnection(*conn);
  }

  asio::awaitable<void> readPump(std::shared_ptr<Conn> conn) {
    // The executor first: GCC 12 destroys a temporary of a full expression with co_await twice.
    const auto ex = co_await asio::this_coro::executor;
    auto deadline = Deadline::Start(ex, Closer(conn));
    deadline->Set(clock::now() + t_.pongWait);
    conn->OnPong([this, deadline] {
      live_.lastPong = clock::now();
      deadline->Set(live_.lastPong + t_.pongWait);
    });

    std::string data;
    ReadResult failure;
    while (!connOver_) {
      failure = co_await conn->Read(data);
      if (failure.err) break;
      deadline->Set(clock::now() + t_.pongWait);
      auto msg = protocol::Decode(data);
      if (!msg) {
        logging::Log("Invalid message: " + logging::PeerText(msg.error().Text()));
        continue;
      }
      // Named first: GCC 12 frees a temporary passed by value to a coroutine twice.
      Handling h = Dispatch(*msg);
      co_await handOff(std::move(h), *deadline);
    }

    deadline->Stop();
    conn->OnPong(nullptr);
    if (failure.err && failure.closeCode != 0 && failure.closeCode != closeNormal &&
        failure.closeCode != closeGoingAway && failure.closeCode != closeAbnormal &&
        failure.closeCode != closeServiceRestart) {
      logging::Log("Read error: " + logging::PeerText(failure.err.Text()));
    }
    relayRestarted_ = failure.closeCode == closeServiceRestart;
    endConnection(*conn);
  }

  // Hands a message over, waiting while there is no room for it; the message is dropped when
  // the connection ends meanwhile. The wait is the bridge's own: nothing from the relay is read
  // meanwhile, its pongs included, so neither the read deadline nor the pong check counts that
  // time against the relay.
  asio::awaitable<void> handOff(Handling h, Deadline& readDeadline) {
    if (handOff_.Full(h) && !connOver_) {
      readDeadline.Clear();
      live_.readerWaiting = true;
      const auto waitStart = clock::now();
      co_await handOff_.Room(h);
      live_.readerWaiting = false;
      const auto now = clock::now();
      live_.lastPong += now - waitStart;
      readDeadline.Set(now + t_.pongWait);
    }
    if (connOver_) co_return;
    handOff_.Hand(std::move(h));
  }

  config::Config cfg_;
  Timings t_;
  tmux::Manager tmux_;

  asio::io_context ioc_{1};

  // Owned by the loop.
  Terminals terminals_;
  Writer writer_;
  asio::steady_timer retryPause_{ioc_};  // the pause between dials; cancelled by a stop
  std::shared_ptr<Conn> conn_;           // the connection being served
  bool stopped_ = false;                 // the bridge is to stop for good
  bool connOver_ = false;                // the connection being served has ended
  bool relayRestarted_ = false;          // it ended with 1012: dial again without the pause
  Liveness live_;
  std::string lastSessionList_;  // the last session list of the connection (its hello's at first)
  SessionWatch watch_;

  // Last, so that its orders stop before anything their work uses goes away.
  HandOff handOff_;
};

}  // namespace

std::unique_ptr<Client> NewClient(config::Config cfg, tmux::Manager tmux, Timings timings) {
  return std::make_unique<ClientImpl>(std::move(cfg), tmux, timings);
}

}  // namespace relay
