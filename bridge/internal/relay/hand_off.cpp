// Handing the relay's messages to the terminals, the sessions' orders and the fences.
#include "relay/hand_off.hpp"

#include <chrono>
#include <memory>

#include "relay/await.hpp"

namespace relay {
namespace asio = boost::asio;

HandOff::HandOff(asio::any_io_executor loop, Terminals& terminals, Runner run, std::size_t threads)
    : terminals_(terminals), run_(std::move(run)), room_(loop), orders_(loop, threads) {}

void HandOff::Open() {
  open_ = true;
  openedAt_ = seq_ + 1;
}

void HandOff::Close() {
  open_ = false;
  fences_.clear();
  typing_.BarrierAll();
  room_.cancel();
}

// Typing that may go to the terminal now: the session has one, and nothing of the session that
// typing of this kind must follow is waiting.
bool HandOff::straight(const Handling& h) const {
  if (h.order != Handling::Order::Typing || !terminals_.Contains(h.session)) return false;
  auto it = held_.find(h.session);
  if (it == held_.end()) return true;
  return (h.kind == Keys ? it->second.keys : it->second.sizes) == 0;
}

// What the message holds back while it waits on its session's order.
unsigned HandOff::holdsOf(const Handling& h) const {
  if (h.order == Handling::Order::Typing) return h.kind;
  if (!h.attach) return h.holds;
  // An attach finds the session's terminal in place, and so only replays, when the session has
  // one now and nothing waiting before the attach could end it.
  auto it = held_.find(h.session);
  const bool keeps = terminals_.Contains(h.session) && (it == held_.end() || it->second.keys == 0);
  if (!keeps) return Keys | Sizes;
  return h.attachResizes ? unsigned{Sizes} : 0u;
}

void HandOff::hold(const std::string& session, unsigned kinds) {
  if (kinds == 0) return;
  Held& held = held_[session];
  if (kinds & Keys) ++held.keys;
  if (kinds & Sizes) ++held.sizes;
}

void HandOff::release(const std::string& session, unsigned kinds) {
  auto it = held_.find(session);
  if (kinds == 0 || it == held_.end()) return;
  if (kinds & Keys) --it->second.keys;
  if (kinds & Sizes) --it->second.sizes;
  if (it->second.keys == 0 && it->second.sizes == 0) held_.erase(it);
}

bool HandOff::Full(const Handling& h) const {
  switch (h.order) {
    case Handling::Order::None:
      return false;
    case Handling::Order::Fence:
      return handling();
    case Handling::Order::Typing:
      if (straight(h)) return false;
      if (typing_.Full(h)) return true;
      if (typing_.Joins(h)) return false;
      [[fallthrough]];
    case Handling::Order::Session:
      return handling() || orders_.Queued(h.session) >= maxSessionQueue;
  }
  return false;
}

asio::awaitable<void> HandOff::Room(const Handling& h) {
  while (open_ && Full(h)) {
    room_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await room_.async_wait(asTuple);
  }
}

void HandOff::Hand(Handling h) {
  if (!open_ || h.order == Handling::Order::None) return;
  if (straight(h)) {
    terminals_.With(h.session, h.now);
    return;
  }
  const bool typing = h.order == Handling::Order::Typing;
  if (typing && typing_.Joins(h)) {
    // Carried out with the waiting piece it joins, which already holds typing of its kind back.
    typing_.Join(h);
    return;
  }
  const std::uint64_t seq = ++seq_;
  if (h.order == Handling::Order::Fence) {
    typing_.BarrierAll();
    fences_.push_back(Fence{seq, std::move(h.run)});
    runFences();
    return;
  }
  const unsigned holds = holdsOf(h);
  hold(h.session, holds);
  inFlight_.insert(seq);
  std::shared_ptr<WaitingTyping::Piece> piece;
  if (typing) {
    piece = typing_.Add(h);
  } else {
    typing_.Barrier(h.session);
  }
  const std::uint64_t connection = connection_.load();
  orders_.Queue(h.session, [this, seq, holds, connection, piece, session = h.session,
                            run = std::move(h.run)]() mutable {
    if (piece) run = typing_.Start(*piece);
    auto listWanted = std::make_shared<bool>(false);
    orders_.Run(
        [this, connection, listWanted, run = std::move(run)] {
          if (connection == connection_.load()) *listWanted = run_(connection, run);
        },
        [this, seq, holds, connection, listWanted, piece, session = std::move(session)] {
          release(session, holds);
          if (piece) typing_.Done(*piece);
          if (!*listWanted) return finish(session, seq);
          // The list is taken before the session's next message is carried out, so that it
          // shows what this one did.
          orders_.RunGeneral(
              [this, connection] {
                if (connection != connection_.load()) return;
                run_(connection, [](SessionCommands& s) { s.SendSessionList(); });
              },
              [this, seq, session] { finish(session, seq); });
        });
  });
}

void HandOff::finish(const std::string& session, std::uint64_t seq) {
  orders_.Finished(session);
  inFlight_.erase(seq);
  runFences();
  room_.cancel();
}

// Runs the fences, in the order read, whose earlier messages of the connection have all been
// carried out.
void HandOff::runFences() {
  while (!fences_.empty()) {
    auto first = inFlight_.lower_bound(openedAt_);
    if (first != inFlight_.end() && *first < fences_.front().seq) return;
    auto run = std::move(fences_.front().run);
    fences_.pop_front();
    room_.cancel();
    run_(connection_.load(), run);
  }
}

}  // namespace relay
