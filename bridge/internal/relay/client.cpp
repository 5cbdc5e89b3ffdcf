// The connection cycle: dial, hello, serve with a reader and a writer, tear down, pause, again.
//
// One event loop owns the connection, its timers, the send queue and the terminals. The relay's
// messages are carried out on a second executor, one at a time and in order, because they run
// tmux commands that block; the two meet only by posting to each other (see loop.hpp), and a
// bounded hand-off of incoming messages whose wait ends with the connection.
#include "relay/client.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <utility>

#include "logging/logging.hpp"
#include "logging/peer_text.hpp"
#include "relay/await.hpp"
#include "relay/conn.hpp"
#include "relay/deadline.hpp"
#include "relay/dispatch.hpp"
#include "relay/duration_text.hpp"
#include "relay/endpoint.hpp"
#include "relay/loop.hpp"
#include "relay/output_message.hpp"
#include "relay/proxy.hpp"
#include "relay/send_queue.hpp"
#include "relay/session_commands.hpp"
#include "relay/terminals.hpp"
#include "relay/writer_schedule.hpp"

namespace relay {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

using clock = std::chrono::steady_clock;

// The most the writer takes from the send queue for one network write.
constexpr std::size_t maxBatchBytes = 64 * 1024;

// Messages the handlers may hold before the reader waits for them.
constexpr std::size_t maxHandling = 32;

// How long a handler waits for the loop to say whether a session is attached. The loop never
// takes that long while it runs; it only stops answering once the bridge is ending.
constexpr auto attachedAnswerWait = std::chrono::seconds(2);

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// Closes the connection, if it is still there.
std::function<void()> closer(const std::shared_ptr<Conn>& conn) {
  return [weak = std::weak_ptr<Conn>(conn)] {
    if (auto c = weak.lock()) c->CloseNetwork();
  };
}

class ClientImpl final : public Client, private Loop {
 public:
  ClientImpl(config::Config cfg, tmux::Manager tmux, Timings timings)
      : cfg_(std::move(cfg)),
        t_(timings),
        terminals_(ioc_.get_executor(),
                   [this](std::string msg, bool prompt) {
                     const auto now = clock::now();
                     queued(send_.PushOutput(std::move(msg), prompt, now), now);
                   }),
        sessions_(tmux, *this) {}

  ~ClientImpl() override {
    // Handlers first (they attach terminals): what is pending is dropped, the one running
    // finishes. The terminals close with their table; their waits go with ioc_.
    ++generation_;
    handlers_.join();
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
  // ---- what the handlers ask of the loop (loop.hpp) ----

  void QueueSessionList(std::string msg) override {
    onLoop(
        [this, msg = std::move(msg)]() mutable { queued(send_.PushSessionList(std::move(msg))); });
  }

  void QueueReplay(std::string name, std::vector<std::string> msgs) override {
    onLoop([this, name = std::move(name), msgs = std::move(msgs)]() mutable {
      queued(send_.PushReplay(name, std::move(msgs)));
    });
  }

  void AddTerminal(std::string name, std::unique_ptr<tmux::PTY> pty, std::string history) override {
    // A terminal that comes too late for its connection is closed with the dropped work.
    onLoop([this, name = std::move(name), pty = std::move(pty),
            history = std::move(history)]() mutable {
      if (!history.empty()) queued(send_.PushReplay(name, {OutputMessage(name, history)}));
      terminals_.Add(name, std::move(pty));
    });
  }

  void WithTerminal(std::string name, std::function<void(Terminal&)> fn) override {
    onLoop([this, name = std::move(name), fn = std::move(fn)] { terminals_.With(name, fn); });
  }

  std::optional<std::string> AttachedTTY(const std::string& name) override {
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto attached = answer->get_future();
    asio::post(ioc_, [this, answer, name] {
      std::optional<std::string> tty;
      terminals_.With(name, [&](Terminal& t) { tty = t.TTY(); });
      answer->set_value(std::move(tty));
    });
    if (attached.wait_for(attachedAnswerWait) != std::future_status::ready) return std::nullopt;
    return attached.get();
  }

  void Shutdown() override {
    // Unlike Close, the connection is left to the writer, which sees the stop and ends it.
    asio::post(ioc_, [this] { stop(false); });
  }

  // Runs fn on the loop, from a handler; dropped when the connection the message being handled
  // came on has ended meanwhile.
  template <class Fn>
  void onLoop(Fn fn) {
    asio::post(ioc_, [this, fn = std::move(fn), gen = handlingGeneration_]() mutable {
      if (gen == generation_.load()) fn();
    });
  }

  // ---- on the loop ----

  // The bridge stops for good; with closeNow the connection goes at once, else with the writer.
  void stop(bool closeNow) {
    stopped_ = true;
    retryPause_.cancel();
    writerWake_.cancel();
    if (closeNow && conn_) conn_->CloseNetwork();
  }

  // After a message went into the send queue: the terminals pause when it is full, and the writer
  // wakes. While the writer waits with nothing to do, what is queued is sent from here when the
  // network takes it at once, which spares a wake-up of the writer per message; the writer sends
  // whatever is left. Output the queue holds back for more to join it leaves from here with a
  // later chunk, or with the writer, which wakes for it when no more output comes.
  void queued(bool full, clock::time_point now = clock::now()) {
    if (full) terminals_.PauseReading();
    if (!send_.Ready(now)) {
      if (writerWaiting_ && writerWake_.expiry() > send_.LatestSend().value_or(now)) {
        writerWake_.cancel();
      }
      return;
    }
    if (writerWaiting_ && conn_ && !connOver_ && conn_->CanWriteNow()) {
      if (send_.PopBatch(direct_, maxBatchBytes, now).resume) terminals_.ResumeReading();
      if (conn_->WriteNow(direct_) && send_.Empty()) {
        // The writer's wake-up for held output is not needed any more.
        if (writerWake_.expiry() < writerDue_) writerWake_.cancel();
        return;
      }
    }
    writerWake_.cancel();
  }

  // Whichever of reader and writer ends first ends the other.
  void endConnection(Conn& conn) {
    connOver_ = true;
    writerWake_.cancel();
    handlerRoom_.cancel();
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
    lastPong_ = clock::now();
    if (auto err = co_await sendHello(*conn)) {
      logging::Log("Failed to send hello: " + logging::PeerText(err.Text()));
      conn->CloseNetwork();
      co_return;
    }
    logging::Out("Connected!\n");
    co_await (writePump(conn) && readPump(conn));
    // Messages not handled yet are dropped, and what handlers still produce for this connection.
    ++generation_;
    terminals_.CloseAll();
  }

  asio::awaitable<errs::Error> sendHello(Conn& conn) {
    protocol::BridgeHelloPayload hello;
    hello.Version = std::string(config::Version);
    hello.Hostname = hostName();
    hello.OS = "linux";
    // Listed on the handlers' executor: a hung tmux holds up the hello, never the loop.
    hello.Sessions = co_await asio::co_spawn(
        handlers_,
        [this]() -> asio::awaitable<std::optional<std::vector<protocol::SessionInfo>>> {
          co_return sessions_.List();
        },
        asio::use_awaitable);
    co_return co_await conn.WriteText(
        protocol::Encode(protocol::NewMessage(protocol::TypeBridgeHello, hello)));
  }

  asio::awaitable<void> readPump(std::shared_ptr<Conn> conn) {
    auto deadline = Deadline::Start(co_await asio::this_coro::executor, closer(conn));
    deadline->Set(clock::now() + t_.pongWait);
    conn->OnPong([this, deadline] {
      lastPong_ = clock::now();
      deadline->Set(lastPong_ + t_.pongWait);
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
      co_await handOff(std::move(*msg), *deadline);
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

  // Hands a message to the handlers, waiting while as many as they may hold are pending; the
  // message is dropped when the connection ends meanwhile. The wait is the bridge's own: nothing
  // from the relay is read meanwhile, its pongs included, so neither the read deadline nor the
  // pong check counts that time against the relay.
  asio::awaitable<void> handOff(protocol::Message msg, Deadline& readDeadline) {
    if (handling_ >= maxHandling && !connOver_) {
      readDeadline.Clear();
      readerWaiting_ = true;
      const auto waitStart = clock::now();
      while (handling_ >= maxHandling && !connOver_) {
        handlerRoom_.expires_at(clock::time_point::max());
        co_await handlerRoom_.async_wait(asTuple);
      }
      readerWaiting_ = false;
      const auto now = clock::now();
      lastPong_ += now - waitStart;
      readDeadline.Set(now + t_.pongWait);
    }
    if (connOver_) co_return;
    ++handling_;
    asio::post(handlers_, [this, msg = std::move(msg), gen = generation_.load()] {
      if (gen == generation_.load()) {
        handlingGeneration_ = gen;
        Dispatch(msg, sessions_, *this);
      }
      asio::post(ioc_, [this] {
        --handling_;
        handlerRoom_.cancel();
      });
    });
  }

  asio::awaitable<void> writePump(std::shared_ptr<Conn> conn) {
    auto deadline = Deadline::Start(co_await asio::this_coro::executor, closer(conn));
    WriterSchedule schedule(t_.pingPeriod, t_.healthCheck, t_.pongWait, clock::now());
    std::vector<std::string> batch;

    while (!stopped_ && !connOver_) {
      if (conn->HasPendingWrite()) {
        // What a direct send left behind goes first.
        if (auto err = co_await timedWrite(*deadline, *conn, Write::Pending, nullptr)) {
          logging::Log("Write error: " + logging::PeerText(err.Text()));
          break;
        }
        continue;
      }
      auto now = clock::now();
      auto next = schedule.Decide(now, send_.Ready(now));
      if (next.action == WriterSchedule::Action::CheckHealth) {
        // A pong may be waiting behind messages the bridge has not read yet (its handlers are
        // busy, say): a relay whose bytes wait unread is not silent.
        if (!readerWaiting_ && schedule.Dead(now, lastPong_) && !conn->HasUnread()) {
          logging::Log("Connection appears dead (no pong for " + FormatDuration(now - lastPong_) +
                       "), forcing reconnect");
          break;
        }
      } else if (next.action == WriterSchedule::Action::Ping) {
        if (auto err = co_await timedWrite(*deadline, *conn, Write::Ping, nullptr)) {
          logging::Log("Ping failed: " + logging::PeerText(err.Text()));
          break;
        }
      } else if (next.action == WriterSchedule::Action::Send) {
        // Whatever has piled up leaves in one network write.
        if (send_.PopBatch(batch, maxBatchBytes).resume) terminals_.ResumeReading();
        if (auto err = co_await timedWrite(*deadline, *conn, Write::Texts, &batch)) {
          logging::Log("Write error: " + logging::PeerText(err.Text()));
          break;
        }
      } else {
        // Until a check or ping is due, or held output is to leave, or a message is queued
        // (which cancels the wait).
        writerDue_ = next.until;
        writerWake_.expires_at(std::min(next.until, send_.LatestSend().value_or(next.until)));
        writerWaiting_ = true;
        co_await writerWake_.async_wait(asTuple);
        writerWaiting_ = false;
      }
    }
    deadline->Stop();
    endConnection(*conn);
  }

  enum class Write { Texts, Ping, Pending };

  // Writes text messages, a ping, or what a direct send left, under the write deadline.
  asio::awaitable<errs::Error> timedWrite(Deadline& deadline, Conn& conn, Write what,
                                          const std::vector<std::string>* texts) {
    deadline.Set(clock::now() + t_.writeWait);
    errs::Error err;
    if (what == Write::Texts) {
      err = co_await conn.WriteTexts(*texts);
    } else if (what == Write::Ping) {
      err = co_await conn.Ping();
    } else {
      err = co_await conn.FinishWrite();
    }
    deadline.Clear();
    if (err && deadline.Expired()) {
      co_return errs::Error::New("i/o timeout: write took longer than " +
                                 FormatDuration(t_.writeWait));
    }
    co_return err;
  }

  config::Config cfg_;
  Timings t_;

  asio::io_context ioc_{1};

  // Owned by the loop.
  SendQueue send_;
  Terminals terminals_;
  asio::steady_timer writerWake_{ioc_};   // cancelled to wake the writer
  asio::steady_timer handlerRoom_{ioc_};  // cancelled when the handlers have room or the
                                          // connection ends
  asio::steady_timer retryPause_{ioc_};   // the pause between dials; cancelled by a stop
  std::shared_ptr<Conn> conn_;            // the connection being served
  bool writerWaiting_ = false;            // the writer waits with nothing to do
  clock::time_point writerDue_;           // when its next check or ping is due, while it waits
  std::vector<std::string> direct_;       // messages being sent by queued()
  bool stopped_ = false;                  // the bridge is to stop for good
  bool connOver_ = false;                 // the connection being served has ended
  bool relayRestarted_ = false;           // it ended with 1012: dial again without the pause
  clock::time_point lastPong_;            // less the time the reader spent waiting for the handlers
  bool readerWaiting_ = false;            // the reader waits for the handlers to have room
  std::size_t handling_ = 0;              // messages handed to the handlers and not finished yet

  // Counts connections; a message or a handler's result from an earlier one is dropped.
  std::atomic<std::uint64_t> generation_{0};
  std::uint64_t handlingGeneration_ = 0;  // of the message being handled; handlers' thread only

  SessionCommands sessions_;

  // The handlers' executor: one thread that runs the relay's messages and every tmux command,
  // one at a time, in order. Last, so that it stops before anything it uses goes away.
  asio::thread_pool handlers_{1};
};

}  // namespace

std::unique_ptr<Client> NewClient(config::Config cfg, tmux::Manager tmux, Timings timings) {
  return std::make_unique<ClientImpl>(std::move(cfg), tmux, timings);
}

}  // namespace relay
