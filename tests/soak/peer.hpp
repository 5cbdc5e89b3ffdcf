// The relay's side of the soak: a thread that takes every message the bridge sends, counts the
// output bytes of each session (without keeping them) and, once asked, watches each session's
// output for its marker.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "protocol/messages.hpp"
#include "support/standin/relay.hpp"

namespace soak {

class Peer {
 public:
  // Starts consuming at once. `names` are the bare session names; output of other sessions is
  // counted as stray.
  Peer(std::shared_ptr<standin::Conn> conn, std::vector<std::string> names);
  // Stops the thread.
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Output bytes received so far, per session in the order of `names`.
  std::vector<uint64_t> Bytes() const;
  uint64_t OutputMessages() const { return outputs_.load(); }
  uint64_t SessionLists() const { return sessionLists_.load(); }
  uint64_t StrayMessages() const { return stray_.load(); }  // undecodable or of unknown sessions
  // Whether the connection has ended (seen by the consumer).
  bool Disconnected() const { return disconnected_.load(); }

  // From now on, looks for Marker(name) in the output of each session.
  void WatchMarkers();
  std::vector<bool> Answered() const;
  bool AllAnswered() const;

  // Sends one "input" message to the session; false when the connection is not open.
  bool Type(const std::string& name, const std::string& keys);
  // Sends a message of the given type with the payload record.
  template <class Payload>
  bool Send(std::string_view type, const Payload& payload) {
    return conn_->Send(protocol::Encode(protocol::NewMessage(type, payload)));
  }
  // Sends a message of the given type without a payload.
  bool SendBare(std::string_view type);

 private:
  void run();
  void take(const std::string& text);
  void lookForMarker(size_t i, std::string_view data);

  std::shared_ptr<standin::Conn> conn_;
  std::vector<std::string> names_;
  std::vector<std::string> markers_;
  std::unordered_map<std::string, size_t> index_;

  std::unique_ptr<std::atomic<uint64_t>[]> bytes_;
  std::unique_ptr<std::atomic<bool>[]> answered_;
  std::vector<std::string> tails_;  // consumer only: the end of each output, for split markers
  std::atomic<uint64_t> outputs_{0};
  std::atomic<uint64_t> sessionLists_{0};
  std::atomic<uint64_t> stray_{0};
  std::atomic<bool> watching_{false};
  std::atomic<bool> disconnected_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: started once everything it uses exists
};

}  // namespace soak
