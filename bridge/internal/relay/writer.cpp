// Writing to the relay: the queue, direct sends from the loop, and the writer's loop.
#include "relay/writer.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "logging/logging.hpp"
#include "logging/peer_text.hpp"
#include "relay/await.hpp"
#include "relay/duration_text.hpp"
#include "relay/writer_schedule.hpp"

namespace relay {
namespace asio = boost::asio;

namespace {

// The most the writer takes from the send queue for one network write.
constexpr std::size_t maxBatchBytes = 64 * 1024;

}  // namespace

Writer::Writer(const asio::any_io_executor& ex, Terminals& terminals, const Timings& timings)
    : terminals_(terminals), t_(timings), wake_(ex) {}

void Writer::Output(std::string_view session, std::string_view data, bool prompt,
                    clock::time_point now) {
  queued(send_.PushOutput(session, data, prompt, now), now);
}

void Writer::Replay(const std::string& session, std::vector<std::string> msgs) {
  queued(send_.PushReplay(session, std::move(msgs)));
}

void Writer::SessionList(std::string msg) {
  queued(send_.PushSessionList(std::move(msg)));
}

void Writer::End() {
  over_ = true;
  wake_.cancel();
}

void Writer::Stop() {
  stopped_ = true;
  wake_.cancel();
}

// After a message went into the send queue: the terminals pause when it is full, and the writer
// wakes. While the writer waits with nothing to do, what is queued is sent from here when the
// network takes it at once, which spares a wake-up of the writer per message; the writer sends
// whatever is left. Output the queue holds back for more to join it leaves from here with a
// later chunk, or with the writer, which wakes for it when no more output comes.
void Writer::queued(bool full, clock::time_point now) {
  if (full) terminals_.PauseReading();
  if (!send_.Ready(now)) {
    if (waiting_ && wake_.expiry() > send_.LatestSend().value_or(now)) wake_.cancel();
    return;
  }
  if (waiting_ && conn_ && !over_ && conn_->CanWriteNow()) {
    if (send_.PopBatch(direct_, maxBatchBytes, now).resume) terminals_.ResumeReading();
    if (conn_->WriteNow(direct_) && send_.Empty()) {
      // The writer's wake-up for held output is not needed any more.
      if (wake_.expiry() < due_) wake_.cancel();
      return;
    }
  }
  wake_.cancel();
}

asio::awaitable<void> Writer::Run(std::shared_ptr<Conn> conn, const Liveness& live) {
  conn_ = conn;
  over_ = false;
  const auto ex = co_await asio::this_coro::executor;
  auto deadline = Deadline::Start(ex, Closer(conn));
  WriterSchedule schedule(t_.pingPeriod, t_.healthCheck, t_.pongWait, clock::now());
  std::vector<std::string> batch;

  while (!stopped_ && !over_) {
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
      if (!live.readerWaiting && schedule.Dead(now, live.lastPong) && !conn->HasUnread()) {
        logging::Log("Connection appears dead (no pong for " + FormatDuration(now - live.lastPong) +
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
      due_ = next.until;
      wake_.expires_at(std::min(next.until, send_.LatestSend().value_or(next.until)));
      waiting_ = true;
      co_await wake_.async_wait(asTuple);
      waiting_ = false;
    }
  }
  deadline->Stop();
  over_ = true;
  conn_.reset();
}

// Writes text messages, a ping, or what a direct send left, under the write deadline.
asio::awaitable<errs::Error> Writer::timedWrite(Deadline& deadline, Conn& conn, Write what,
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

}  // namespace relay
