// The routing of one relay node among several that share Redis. The node's own Hub still does
// everything it did alone (replays and resets, the size rules, the owners' checks, each page's
// byte budget); this layer only tells it about machines whose bridges other nodes hold, and
// carries what crosses nodes through Redis:
//   - presence: the key vellicor:machine:ID (JSON: the holding node, the bridge's connection
//     number, its hello and sessions; 3 s expiry, refreshed every second) and announcements on
//     vellicor:presence when a bridge comes, goes or lists new sessions. Every node reads the keys
//     of the machines it knows every 10 s and those it holds as remote every second, so a node
//     that starts late learns them all and a dead node's machines go offline within 4 s;
//   - commands for a remote bridge (input, resize, attach, create, close, drop, unwatch) on the
//     holding node's channel vellicor:node:NODE, which it hands to the bridge; input carries the
//     typing page's size, so that who typed last decides the size across nodes too;
//   - a session's output on vellicor:out:MACHINE:SESSION, published by the holding node while
//     another node shows it ("o" and the base64 text, or "r": reset, a replay follows), read by
//     every node with a page on it.
// A node that cannot publish fast enough drops a session's output for the other nodes and, once
// caught up, replays it; a subscriber Redis cut off (too slow) replays every remote terminal when
// it is back. While Redis is away each node serves the bridges it holds; remote machines go
// offline after 5 s without news and come back when Redis does.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cluster/redis_conn.hpp"
#include "cluster/remote_bridge.hpp"
#include "hub/hub.hpp"

namespace cluster {

class ClusterRouter : public hub::Router {
 public:
  // Told to record in the store a machine that this node holds (online again once Redis is
  // back), or one whose presence key expired because its node died (offline): with several
  // nodes no node clears the store's record of the others' machines when it starts.
  using Record = std::function<void(const hub::MachineRecord&, bool online)>;

  ClusterRouter(boost::asio::any_io_executor ex, hub::Hub& hub, RedisAddress address,
                Record record = {});
  ~ClusterRouter() override;

  void Start();
  const std::string& Node() const { return node_; }
  // Whether both connections to Redis are up (each answered its PING and nothing it sent has
  // waited 5 s for an answer).
  bool RedisUp() const { return cmd_.Up() && sub_.Up(); }
  // Each Redis command's time to its reply goes into latency from now on.
  void MeasureRedisWith(metrics::Histogram* latency) { cmd_.MeasureWith(latency); }
  // Whether this node holds the machine's bridge (the store's presence is written by its holder).
  bool HoldsLocally(const std::string& machineId) const { return local_.contains(machineId); }

  bool AdmitBridge(const std::string& machineId) override;
  void BridgeUp(const hub::MachineRecord& machine, hub::BridgeLink& link,
                const protocol::BridgeHelloPayload& hello) override;
  void BridgeSessions(const std::string& machineId, hub::BridgeLink& link,
                      std::vector<std::string> sessions) override;
  void BridgeOutput(const std::string& machineId, hub::BridgeLink& link, std::string_view session,
                    std::string_view base64) override;
  void BridgeDown(const std::string& machineId, hub::BridgeLink& link) override;

  void ViewerUp(hub::ViewerLink& viewer) override;
  void ViewerDown(hub::ViewerLink& viewer) override;
  errs::Error Open(hub::ViewerLink& viewer, const hub::ViewKey& key, int cols, int rows) override;
  errs::Error CloseView(hub::ViewerLink& viewer, const hub::ViewKey& key) override;
  errs::Error Input(hub::ViewerLink& viewer, const hub::ViewKey& key,
                    std::string_view bytes) override;
  errs::Error Resize(hub::ViewerLink& viewer, const hub::ViewKey& key, int cols, int rows) override;
  errs::Error TakeSize(hub::ViewerLink& viewer, const hub::ViewKey& key, int cols,
                       int rows) override;
  errs::Error CreateSession(hub::ViewerLink& viewer, const std::string& machineId,
                            std::string_view name, std::string_view command) override;
  errs::Error CloseSession(hub::ViewerLink& viewer, const std::string& machineId,
                           std::string_view name) override;
  void Replay(hub::ViewerLink& viewer, const hub::ViewKey& key) override;
  void Catalog(const std::vector<hub::MachineRecord>& machines) override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Size {
    int cols = 0, rows = 0;
  };
  struct Bridge {  // what a bridge said of itself, as presence carries it
    std::string node;
    std::uint64_t conn = 0;
    std::string hostname, os, version;
    std::vector<std::string> sessions;
  };
  struct Local {
    hub::BridgeLink* link = nullptr;
    Bridge bridge;
    // Sessions other nodes show, with those nodes: their output is published.
    std::map<std::string, std::set<std::string>, std::less<>> remoteSessions;
    // Per session, the node whose page typed last: its size counts (absent: none typed yet).
    std::map<std::string, std::string, std::less<>> typist;
  };
  struct Remote {
    Bridge bridge;
    Clock::time_point confirmed;
    std::unique_ptr<RemoteBridge> link;
    bool up = false;  // given to the Hub
    std::vector<std::string> shownSessions;
  };

  void onMessage(std::string_view channel, std::string_view payload);
  void onPresence(std::string_view payload);
  void onCommand(std::string_view payload);
  void onOutput(const hub::ViewKey& key, std::string_view payload);

  void noteRemote(const std::string& machine, Bridge bridge);
  void goneRemote(const std::string& machine, const std::string& node, bool expired = false);
  void sync(const std::string& machine);
  bool sendCommand(const RemoteBridge& to, CommandKind kind, std::string_view data);

  void announce(const std::string& machine, bool online);
  void writeKey(const std::string& machine);
  void publishOut(const hub::ViewKey& key, std::string payload);
  void catchUp();
  void resetLocalViewers(const hub::ViewKey& key);

  void addView(hub::ViewerLink& viewer, const hub::ViewKey& key, Size size);
  // The viewer's last size, kept for the input it sends to another node.
  void remember(hub::ViewerLink& viewer, const hub::ViewKey& key, int cols, int rows);
  void typed(Local& local, const std::string& session, const std::string& node,
             std::optional<Size> size);
  void removeView(hub::ViewerLink& viewer, const hub::ViewKey& key);

  void tick();
  void readKeys(std::vector<std::string> machines);
  void replayRemoteViews();

  boost::asio::any_io_executor ex_;
  hub::Hub& hub_;
  Record record_;
  std::string node_;
  std::string nodeChannel_;
  RedisConn cmd_;  // commands, keys and publishing
  RedisConn sub_;  // subscriptions only
  bool subEverUp_ = false;
  boost::asio::steady_timer ticker_;
  Clock::time_point lastFull_{};
  Clock::time_point cmdUp_{};  // when the command connection last came up
  std::uint64_t conns_ = 0;

  std::map<std::string, hub::MachineRecord> catalog_;
  std::map<std::string, Local> local_;
  std::map<std::string, Remote> remote_;
  std::set<hub::ViewKey> behind_;  // output dropped for the other nodes: replay once caught up

  std::map<hub::ViewKey, std::map<hub::ViewerLink*, Size>> views_;  // this node's pages
  std::optional<Size> typing_;  // the size of the page whose input goes out now
  std::map<hub::ViewerLink*, std::set<hub::ViewKey>> viewsOf_;
  std::map<std::string, hub::ViewKey, std::less<>> channels_;  // subscribed output channels
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace cluster
