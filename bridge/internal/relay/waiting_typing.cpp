// Joining a session's waiting keystrokes and sizes, within byte bounds.
#include "relay/waiting_typing.hpp"

namespace relay {

bool WaitingTyping::Joins(const Handling& h) const {
  auto it = tails_.find(h.session);
  if (it == tails_.end()) return false;
  const Tail& tail = it->second;
  if (h.kind == Sizes) return tail.size && !tail.size->started;
  return tail.last && !tail.last->started && tail.last->kind == Keys;
}

bool WaitingTyping::Full(const Handling& h) const {
  if (h.kind != Keys) return false;
  // Nothing held: the message fits whatever its size (a message is at most 64 KiB).
  const std::size_t session = sessionBytes(h.session);
  if (session > 0 && session + h.keys.size() > maxSessionBytes) return true;
  return bytes_ > 0 && bytes_ + h.keys.size() > maxBytes;
}

void WaitingTyping::Join(Handling& h) {
  Tail& tail = tails_[h.session];
  if (h.kind == Sizes) {
    tail.size->cols = h.cols;
    tail.size->rows = h.rows;
    return;
  }
  tail.last->keys += h.keys;
  tail.last->bytes += h.keys.size();
  count(h.session, h.keys.size());
}

std::shared_ptr<WaitingTyping::Piece> WaitingTyping::Add(Handling& h) {
  auto piece = std::make_shared<Piece>();
  piece->session = h.session;
  piece->kind = h.kind;
  if (h.kind == Keys) {
    piece->bytes = h.keys.size();
    piece->keys = std::move(h.keys);
    count(h.session, piece->bytes);
  } else {
    piece->cols = h.cols;
    piece->rows = h.rows;
  }
  Tail& tail = tails_[h.session];
  tail.last = piece;
  if (h.kind == Sizes) tail.size = piece;
  return piece;
}

std::function<void(SessionCommands&)> WaitingTyping::Start(Piece& piece) {
  piece.started = true;
  auto it = tails_.find(piece.session);
  if (it != tails_.end()) {
    if (it->second.last.get() == &piece) it->second.last.reset();
    if (it->second.size.get() == &piece) it->second.size.reset();
    if (!it->second.last && !it->second.size) tails_.erase(it);
  }
  if (piece.kind == Sizes) {
    return [p = protocol::ResizePayload{piece.session, piece.cols, piece.rows}](
               SessionCommands& s) { s.Resize(p); };
  }
  return [p = protocol::InputPayload{piece.session, std::move(piece.keys)}](SessionCommands& s) {
    s.Input(p);
  };
}

void WaitingTyping::Done(const Piece& piece) {
  if (piece.bytes == 0) return;
  auto it = sessionBytes_.find(piece.session);
  if (it == sessionBytes_.end()) return;
  it->second -= piece.bytes;
  bytes_ -= piece.bytes;
  if (it->second == 0) sessionBytes_.erase(it);
}

std::size_t WaitingTyping::sessionBytes(const std::string& session) const {
  auto it = sessionBytes_.find(session);
  return it == sessionBytes_.end() ? 0 : it->second;
}

void WaitingTyping::count(const std::string& session, std::size_t bytes) {
  sessionBytes_[session] += bytes;
  bytes_ += bytes;
}

}  // namespace relay
