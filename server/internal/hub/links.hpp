// How the routing reaches the connections: a bridge's socket and a signed-in page's socket, as
// the hub sees them. The connections implement these; the hub never sees a socket.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/base64.hpp"

namespace hub {

// A session of a machine, as pages name it.
struct ViewKey {
  std::string machine;  // the machine's id
  std::string session;  // the bare session name
  auto operator<=>(const ViewKey&) const = default;
};

// One machine as its owner's pages see it.
struct MachineView {
  std::string id;
  std::string name;
  bool online = false;
  std::string hostname;  // what its bridge said in its hello; empty before the first
  std::string os;
  std::string version;
  std::optional<std::int64_t> lastSeen;  // Unix seconds
  std::vector<std::string> sessions;     // while online
};

class BridgeLink {
 public:
  virtual ~BridgeLink() = default;
  // Queues an encoded message; false when the bridge's queue is full (nothing is queued then).
  virtual bool ToBridge(std::string encoded) = 0;
  // Queues an encoded "attach" for the session, replacing one for it that is still queued.
  virtual void AttachToBridge(std::string_view session, std::string encoded) = 0;
  // Ends the connection with a close frame: a newer connection took its place, or its machine was
  // removed.
  virtual void Drop(std::string_view reason) = 0;
  // Ends the connection with "going away": the relay is stopping.
  virtual void GoingAway() = 0;
};

// One piece of a session's output, as every viewer of the session gets it: the base64 text the
// bridge sent, and what viewers make of it, each made once by the first viewer that asks and
// shared with the others: the message (all of them show the same view of it), and the bytes.
class SessionOutput {
 public:
  explicit SessionOutput(std::string_view base64) : base64_(base64) {}
  std::string_view Base64() const noexcept { return base64_; }

  // The message make() returns, made on the first call only.
  template <class Make>
  const std::shared_ptr<const std::string>& Shared(Make make) const {
    if (!shared_) shared_ = std::make_shared<const std::string>(make(base64_));
    return shared_;
  }

  // The bytes the base64 stands for, decoded on the first call only; null if it does not decode.
  const std::shared_ptr<const std::string>& Bytes() const {
    if (!decoded_) {
      decoded_ = true;
      std::string bytes;
      if (!protocol::Base64Decode(base64_, bytes)) {
        bytes_ = std::make_shared<const std::string>(std::move(bytes));
      }
    }
    return bytes_;
  }

 private:
  std::string_view base64_;
  mutable std::shared_ptr<const std::string> shared_;
  mutable std::shared_ptr<const std::string> bytes_;
  mutable bool decoded_ = false;
};

class ViewerLink {
 public:
  virtual ~ViewerLink() = default;
  virtual const std::string& User() const = 0;
  // The user's machines, in full, whenever anything in them changed.
  virtual void Machines(const std::vector<MachineView>& machines) = 0;
  // What follows for this view is a fresh replay of the screen: clear the terminal first.
  virtual void Reset(const ViewKey& key) = 0;
  // Terminal output (base64, as the bridge sent it) of a session this viewer has open.
  virtual void Output(const ViewKey& key, std::string_view base64) = 0;
  // The same, from a piece every viewer of the session gets: one message made for all of them.
  virtual void SharedOutput(const ViewKey& key, const SessionOutput& out) {
    Output(key, out.Base64());
  }
  // The view is gone: its session was closed or its machine removed.
  virtual void Ended(const ViewKey& key, std::string_view reason) = 0;
  // The session's size, and whether it is this viewer's (the one whose size counts): on open and
  // whenever either changes.
  virtual void Size(const ViewKey& /*key*/, int /*cols*/, int /*rows*/, bool /*yours*/) {}
  // Ends the connection with "going away": the relay is stopping.
  virtual void GoingAway() = 0;
};

}  // namespace hub
