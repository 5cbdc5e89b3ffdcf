// The consuming side of the soak's relay connection.
#include "peer.hpp"

#include "keys.hpp"

namespace soak {
namespace {

using namespace std::chrono_literals;

}  // namespace

// A name's position in names_ is its index in markers_, bytes_, answered_ and tails_ as well, so
// none of them may be reordered or resized later. make_unique value-initialises both arrays, so
// counts start at 0 and flags at false.
Peer::Peer(std::shared_ptr<standin::Conn> conn, std::vector<std::string> names)
    : conn_(std::move(conn)),
      names_(std::move(names)),
      bytes_(std::make_unique<std::atomic<uint64_t>[]>(names_.size())),
      answered_(std::make_unique<std::atomic<bool>[]>(names_.size())),
      tails_(names_.size()) {
  for (size_t i = 0; i < names_.size(); ++i) {
    index_[names_[i]] = i;
    markers_.push_back(Marker(names_[i]));
  }
  // Started only after index_ and markers_ are filled: the consumer reads them without a lock, so
  // they must stay unchanged from here on.
  thread_ = std::thread([this] { run(); });
}

Peer::~Peer() {
  // The flag is read once per pass of run(), so the join waits for the pass under way; the members
  // are destroyed only after the thread has ended.
  stop_ = true;
  thread_.join();
}

void Peer::run() {
  while (!stop_) {
    auto msg = conn_->ReceiveMessage(200ms);
    if (msg) {
      take(msg->data);
      continue;
    }
    // Receive returns at once on an ended connection; look again only now and then.
    if (conn_->WaitDisconnected(0ms)) {
      disconnected_ = true;
      std::this_thread::sleep_for(100ms);
    }
  }
}

void Peer::take(const std::string& text) {
  auto msg = protocol::Decode(text);
  if (!msg) {
    ++stray_;
    return;
  }
  if (msg->Type == protocol::TypeSessionList) {
    ++sessionLists_;
    return;
  }
  // Other decodable types are ignored and do not count as stray.
  if (msg->Type != protocol::TypeOutput) return;
  protocol::OutputPayload out;
  // ParsePayload returns an error, so true means that the payload could not be read.
  if (msg->ParsePayload(out)) {
    ++stray_;
    return;
  }
  auto it = index_.find(out.Session);
  if (it == index_.end()) {
    ++stray_;
    return;
  }
  ++outputs_;
  bytes_[it->second] += out.Data.size();
  // The acquire pairs with the release in WatchMarkers(). Once a session has answered, its output
  // is still counted but no longer searched.
  if (watching_.load(std::memory_order_acquire) && !answered_[it->second]) {
    lookForMarker(it->second, out.Data);
  }
}

void Peer::lookForMarker(size_t i, std::string_view data) {
  // The marker may arrive split over two chunks: keep just enough of the end of the last one.
  std::string& tail = tails_[i];
  tail.append(data);
  const std::string& marker = markers_[i];
  if (tail.find(marker) != std::string::npos) {
    answered_[i] = true;
    tail.clear();
    return;
  }
  // Keeps one character less than the marker, the longest beginning of it that can still be
  // completed. With a marker of 8 and a tail of 20, 13 are erased and 7 stay.
  if (tail.size() >= marker.size()) tail.erase(0, tail.size() - (marker.size() - 1));
}

void Peer::WatchMarkers() {
  watching_.store(true, std::memory_order_release);
}

// Each counter is loaded on its own while the consumer may be adding, so the values need not
// belong to one single moment.
std::vector<uint64_t> Peer::Bytes() const {
  std::vector<uint64_t> out(names_.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = bytes_[i].load();
  return out;
}

std::vector<bool> Peer::Answered() const {
  std::vector<bool> out(names_.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = answered_[i].load();
  return out;
}

bool Peer::AllAnswered() const {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (!answered_[i]) return false;
  }
  return true;
}

bool Peer::Type(const std::string& name, const std::string& keys) {
  protocol::InputPayload in;
  in.Session = name;
  in.Data = keys;
  return Send(protocol::TypeInput, in);
}

bool Peer::SendBare(std::string_view type) {
  return conn_->Send(protocol::Encode(protocol::Message{std::string(type), {}}));
}

}  // namespace soak
