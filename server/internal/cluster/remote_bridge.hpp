// A machine whose bridge another node holds, as this node's Hub sees it: what the Hub sends to the
// bridge goes to that node's command channel in Redis, and that node hands it to the bridge.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "hub/links.hpp"

namespace cluster {

// What a command for a remote bridge is.
enum class CommandKind { Send, Attach, Drop, Unwatch };

class RemoteBridge : public hub::BridgeLink {
 public:
  // Sends one command to the node holding the machine; false when it could not be queued.
  using Sender = std::function<bool(const RemoteBridge&, CommandKind, std::string_view data)>;

  RemoteBridge(std::string machine, std::string node, Sender send, std::function<void()> dropped)
      : machine_(std::move(machine)),
        node_(std::move(node)),
        send_(std::move(send)),
        dropped_(std::move(dropped)) {}

  const std::string& Machine() const { return machine_; }
  const std::string& Node() const { return node_; }

  bool ToBridge(std::string encoded) override { return send_(*this, CommandKind::Send, encoded); }
  void AttachToBridge(std::string_view, std::string encoded) override {
    send_(*this, CommandKind::Attach, encoded);
  }
  // A newer connection of the machine came to this node: the node holding the old one closes it.
  void Drop(std::string_view reason) override {
    send_(*this, CommandKind::Drop, reason);
    dropped_();
  }
  // The holding node tells its own bridges when it stops.
  void GoingAway() override {}

 private:
  std::string machine_;
  std::string node_;
  Sender send_;
  std::function<void()> dropped_;
};

}  // namespace cluster
