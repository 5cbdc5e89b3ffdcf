#include "cluster/cluster_router.hpp"

#include <hiredis/hiredis.h>
#include <openssl/rand.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "logging/logging.hpp"
#include "logging/peer_text.hpp"
#include "protocol/messages.hpp"

namespace cluster {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

const std::string kPresence = "vellicor:presence";
constexpr std::string_view kOutPrefix = "vellicor:out:";
constexpr auto kTick = 1s;
constexpr std::string_view kTTLms = "3000";
// A remote machine with no news for this long is offline (Redis away, or its node dead).
constexpr auto kStale = 5s;
constexpr auto kFullRead = 10s;
// How long after this node reached Redis again a missing key may only mean that its holder has
// not yet written it again (Redis lost it): the machine stays until kStale without news.
constexpr auto kRewrite = 3s;
constexpr std::size_t kKeysPerRead = 500;
// Unanswered bytes toward Redis beyond which a session's output for other nodes is dropped (and
// replayed once below kCaughtUp), and beyond which commands for remote bridges are refused.
constexpr std::size_t kOutputBacklog = 8 * 1024 * 1024;
constexpr std::size_t kCaughtUp = 2 * 1024 * 1024;
constexpr std::size_t kCommandBacklog = 12 * 1024 * 1024;
// The most a node accepts from another through Redis.
constexpr std::size_t kMaxControl = 1024 * 1024;
constexpr std::size_t kMaxCommandData = 256 * 1024;
constexpr std::size_t kMaxOutput = 48 * 1024 * 1024;
constexpr std::size_t kMaxField = 1024;
constexpr std::size_t kMaxSessions = 10'000;

std::string newNode() {
  unsigned char raw[8];
  RAND_bytes(raw, sizeof raw);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string machineKey(std::string_view id) {
  return "vellicor:machine:" + std::string(id);
}

std::string outChannel(const hub::ViewKey& key) {
  return std::string(kOutPrefix) + key.machine + ":" + key.session;
}

std::string nodeChannel(std::string_view node) {
  return "vellicor:node:" + std::string(node);
}

std::optional<std::string> text(const json::object& o, std::string_view name,
                                std::size_t max = kMaxField) {
  const json::value* v = o.if_contains(name);
  if (v == nullptr || !v->is_string() || v->get_string().size() > max) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<json::object> parseObject(std::string_view payload) {
  boost::system::error_code ec;
  json::value v = json::parse(payload, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

bool isId(std::string_view s) {
  return !s.empty() && s.size() <= 128 && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

}  // namespace

ClusterRouter::ClusterRouter(asio::any_io_executor ex, hub::Hub& hub, RedisAddress address,
                             Record record)
    : ex_(ex),
      hub_(hub),
      record_(std::move(record)),
      node_(newNode()),
      nodeChannel_(nodeChannel(node_)),
      cmd_(ex, address, "command"),
      sub_(ex, address, "subscriber"),
      ticker_(ex) {}

ClusterRouter::~ClusterRouter() {
  *alive_ = false;
}

void ClusterRouter::Start() {
  sub_.OnMessage([this](std::string_view ch, std::string_view payload) { onMessage(ch, payload); });
  sub_.OnUp([this] {
    sub_.Subscribe(kPresence);
    sub_.Subscribe(nodeChannel_);
    for (const auto& [channel, key] : channels_) sub_.Subscribe(channel);
    // What was published while this subscriber was away is lost: replay what it shows.
    if (std::exchange(subEverUp_, true)) replayRemoteViews();
  });
  cmd_.OnDown([this] { sub_.Reconnect("its companion connection was lost"); });
  cmd_.OnUp([this] {
    for (const auto& [id, l] : local_) {
      writeKey(id);
      announce(id, true);
      // Another node may have recorded it offline while this one could not refresh its key.
      if (auto rec = catalog_.find(id); rec != catalog_.end() && record_)
        record_(rec->second, true);
    }
    lastFull_ = {};
    cmdUp_ = Clock::now();
    catchUp();
  });
  logging::Log("Cluster node " + node_ + ": sharing bridges and pages through Redis");
  cmd_.Start();
  sub_.Start();
  tick();
}

// ---- bridges held here ----

bool ClusterRouter::AdmitBridge(const std::string& machineId) {
  return hub_.AdmitBridge(machineId);
}

void ClusterRouter::BridgeUp(const hub::MachineRecord& machine, hub::BridgeLink& link,
                             const protocol::BridgeHelloPayload& hello) {
  Local& l = local_[machine.id];
  l.link = &link;
  l.bridge = Bridge{node_, ++conns_, hello.Hostname, hello.OS, hello.Version, {}};
  if (hello.Sessions) {
    for (const auto& s : *hello.Sessions) l.bridge.sessions.push_back(s.Name);
  }
  l.remoteSessions.clear();
  auto r = remote_.find(machine.id);
  if (r != remote_.end() && !r->second.up) remote_.erase(r);
  // The Hub drops another node's connection it knew for the machine (RemoteBridge::Drop).
  hub_.BridgeUp(machine, link, hello);
  writeKey(machine.id);
  announce(machine.id, true);
}

void ClusterRouter::BridgeSessions(const std::string& machineId, hub::BridgeLink& link,
                                   std::vector<std::string> sessions) {
  auto l = local_.find(machineId);
  bool ours = l != local_.end() && l->second.link == &link;
  if (ours) l->second.bridge.sessions = sessions;
  hub_.BridgeSessions(machineId, link, std::move(sessions));
  if (ours) {
    writeKey(machineId);
    announce(machineId, true);
  }
}

void ClusterRouter::BridgeOutput(const std::string& machineId, hub::BridgeLink& link,
                                 std::string_view session, std::string_view base64) {
  hub_.BridgeOutput(machineId, link, session, base64);
  auto l = local_.find(machineId);
  if (l == local_.end() || l->second.link != &link) return;
  if (!l->second.remoteSessions.contains(session)) return;
  std::string payload;
  payload.reserve(base64.size() + 1);
  payload += 'o';
  payload += base64;
  publishOut(hub::ViewKey{machineId, std::string(session)}, std::move(payload));
}

void ClusterRouter::BridgeDown(const std::string& machineId, hub::BridgeLink& link) {
  hub_.BridgeDown(machineId, link);
  auto l = local_.find(machineId);
  if (l == local_.end() || l->second.link != &link) return;
  local_.erase(l);
  std::erase_if(behind_, [&](const hub::ViewKey& k) { return k.machine == machineId; });
  // The key goes only while it still names this node: a newer holder may have written it.
  static const std::string_view script =
      "local v = redis.call('GET', KEYS[1]) "
      "if v and cjson.decode(v).node == ARGV[1] then return redis.call('DEL', KEYS[1]) end "
      "return 0";
  std::string key = machineKey(machineId);
  cmd_.Command({"EVAL", script, "1", key, node_});
  announce(machineId, false);
  sync(machineId);  // another node may hold it already
}

// ---- pages on this node ----

void ClusterRouter::ViewerUp(hub::ViewerLink& viewer) {
  hub_.ViewerUp(viewer);
}

void ClusterRouter::ViewerDown(hub::ViewerLink& viewer) {
  hub_.ViewerDown(viewer);
  auto it = viewsOf_.find(&viewer);
  if (it == viewsOf_.end()) return;
  auto keys = it->second;
  for (const auto& key : keys) removeView(viewer, key);
}

errs::Error ClusterRouter::Open(hub::ViewerLink& viewer, const hub::ViewKey& key, int cols,
                                int rows) {
  auto rec = catalog_.find(key.machine);
  if (rec == catalog_.end() || rec->second.owner != viewer.User()) {
    return hub_.Open(viewer, key, cols, rows);  // refused there, as on a single relay
  }
  auto v = views_.find(key);
  bool had = v != views_.end() && v->second.contains(&viewer);
  // Subscribed before the Hub asks for the replay, so that none of it is missed.
  if (!had) addView(viewer, key, Size{cols, rows});
  auto err = hub_.Open(viewer, key, cols, rows);
  if (err && !had) removeView(viewer, key);
  if (!err) views_[key][&viewer] = Size{cols, rows};
  return err;
}

errs::Error ClusterRouter::CloseView(hub::ViewerLink& viewer, const hub::ViewKey& key) {
  auto err = hub_.CloseView(viewer, key);
  if (!err) removeView(viewer, key);
  return err;
}

// Who typed last decides the size, across nodes too: input from another node carries its page's
// size, and the node holding the bridge resizes when the typist's node changes.
errs::Error ClusterRouter::Input(hub::ViewerLink& viewer, const hub::ViewKey& key,
                                 std::string_view bytes) {
  std::optional<Size> size;
  if (auto v = views_.find(key); v != views_.end()) {
    if (auto self = v->second.find(&viewer); self != v->second.end()) size = self->second;
  }
  auto l = local_.find(key.machine);
  if (l == local_.end()) {
    typing_ = size;
    auto err = hub_.Input(viewer, key, bytes);
    typing_.reset();
    return err;
  }
  auto err = hub_.Input(viewer, key, bytes);
  if (!err) typed(l->second, key.session, node_, size);
  return err;
}

void ClusterRouter::typed(Local& local, const std::string& session, const std::string& node,
                          std::optional<Size> size) {
  auto [it, added] = local.typist.try_emplace(session, node);
  if (!added && it->second == node) return;
  it->second = node;
  // A typist on this node with none before: the Hub has the size right already.
  if (!size || (added && node == node_)) return;
  local.link->ToBridge(protocol::Encode(protocol::NewMessage(
      protocol::TypeResize, protocol::ResizePayload{session, size->cols, size->rows})));
}

errs::Error ClusterRouter::Resize(hub::ViewerLink& viewer, const hub::ViewKey& key, int cols,
                                  int rows) {
  auto v = views_.find(key);
  auto self = v != views_.end() ? v->second.find(&viewer) : decltype(v->second.end()){};
  bool viewing = v != views_.end() && self != v->second.end();
  auto l = local_.find(key.machine);
  if (viewing && l != local_.end() && cols >= 1 && rows >= 1 && cols <= hub::kMaxDimension &&
      rows <= hub::kMaxDimension) {
    auto t = l->second.typist.find(key.session);
    if (t != l->second.typist.end() && t->second != node_) {
      self->second = Size{cols, rows};  // a page on another node typed last: its size counts
      return {};
    }
  }
  auto err = hub_.Resize(viewer, key, cols, rows);
  if (!err && viewing) self->second = Size{cols, rows};
  return err;
}

// Taking the size counts as typing: the page's node becomes the typist's, here or on the bridge's
// node (the resize it sends there carries the size as input does).
errs::Error ClusterRouter::TakeSize(hub::ViewerLink& viewer, const hub::ViewKey& key, int cols,
                                    int rows) {
  auto l = local_.find(key.machine);
  if (l == local_.end()) {
    typing_ = Size{cols, rows};
    auto err = hub_.TakeSize(viewer, key, cols, rows);
    typing_.reset();
    if (!err) remember(viewer, key, cols, rows);
    return err;
  }
  auto err = hub_.TakeSize(viewer, key, cols, rows);
  if (!err) {
    remember(viewer, key, cols, rows);
    l->second.typist.insert_or_assign(key.session, node_);
  }
  return err;
}

void ClusterRouter::remember(hub::ViewerLink& viewer, const hub::ViewKey& key, int cols, int rows) {
  if (auto v = views_.find(key); v != views_.end()) {
    if (auto self = v->second.find(&viewer); self != v->second.end()) {
      self->second = Size{cols, rows};
    }
  }
}

errs::Error ClusterRouter::CreateSession(hub::ViewerLink& viewer, const std::string& machineId,
                                         std::string_view name, std::string_view command) {
  return hub_.CreateSession(viewer, machineId, name, command);
}

errs::Error ClusterRouter::CloseSession(hub::ViewerLink& viewer, const std::string& machineId,
                                        std::string_view name) {
  return hub_.CloseSession(viewer, machineId, name);
}

void ClusterRouter::Replay(hub::ViewerLink& viewer, const hub::ViewKey& key) {
  hub_.Replay(viewer, key);
}

void ClusterRouter::Catalog(const std::vector<hub::MachineRecord>& machines) {
  hub_.Catalog(machines);
  catalog_.clear();
  for (const auto& m : machines) catalog_[m.id] = m;
  std::erase_if(remote_, [&](const auto& e) { return !catalog_.contains(e.first); });
  std::vector<std::string> ids;
  for (const auto& [id, r] : remote_) ids.push_back(id);
  for (const auto& id : ids) sync(id);
}

void ClusterRouter::addView(hub::ViewerLink& viewer, const hub::ViewKey& key, Size size) {
  auto& viewers = views_[key];
  viewers.emplace(&viewer, size);
  viewsOf_[&viewer].insert(key);
  if (viewers.size() == 1) {
    std::string channel = outChannel(key);
    sub_.Subscribe(channel);
    channels_.emplace(std::move(channel), key);
  }
}

void ClusterRouter::removeView(hub::ViewerLink& viewer, const hub::ViewKey& key) {
  auto of = viewsOf_.find(&viewer);
  if (of != viewsOf_.end()) {
    of->second.erase(key);
    if (of->second.empty()) viewsOf_.erase(of);
  }
  auto v = views_.find(key);
  if (v == views_.end()) return;
  v->second.erase(&viewer);
  if (!v->second.empty()) return;
  views_.erase(v);
  // The bridge's node need not publish this session's output for this node any more.
  if (auto r = remote_.find(key.machine); r != remote_.end() && r->second.link) {
    sendCommand(*r->second.link, CommandKind::Unwatch, key.session);
  }
  std::string channel = outChannel(key);
  sub_.Unsubscribe(channel);
  channels_.erase(channel);
}

void ClusterRouter::resetLocalViewers(const hub::ViewKey& key) {
  auto v = views_.find(key);
  if (v == views_.end()) return;
  for (const auto& [viewer, size] : v->second) viewer->Reset(key);
}

// ---- what comes through Redis ----

void ClusterRouter::onMessage(std::string_view channel, std::string_view payload) {
  if (channel == kPresence) {
    if (payload.size() <= kMaxControl) onPresence(payload);
  } else if (channel == nodeChannel_) {
    if (payload.size() <= kMaxControl) onCommand(payload);
  } else if (auto c = channels_.find(channel); c != channels_.end()) {
    if (payload.size() <= kMaxOutput) onOutput(c->second, payload);
  }
}

void ClusterRouter::onPresence(std::string_view payload) {
  auto o = parseObject(payload);
  if (!o) return;
  auto machine = text(*o, "machine");
  auto node = text(*o, "node");
  const json::value* online = o->if_contains("online");
  if (!machine || !node || !isId(*machine) || !isId(*node) || online == nullptr ||
      !online->is_bool() || *node == node_) {
    return;
  }
  if (!online->get_bool()) return goneRemote(*machine, *node);
  // The same shape as a key's value.
  Bridge b;
  b.node = *node;
  const json::value* conn = o->if_contains("conn");
  if (conn == nullptr || !conn->is_uint64()) {
    if (conn == nullptr || !conn->is_int64() || conn->get_int64() < 0) return;
    b.conn = static_cast<std::uint64_t>(conn->get_int64());
  } else {
    b.conn = conn->get_uint64();
  }
  auto hostname = text(*o, "hostname");
  auto os = text(*o, "os");
  auto version = text(*o, "version");
  const json::value* sessions = o->if_contains("sessions");
  if (!hostname || !os || !version || sessions == nullptr || !sessions->is_array() ||
      sessions->get_array().size() > kMaxSessions) {
    return;
  }
  b.hostname = *hostname;
  b.os = *os;
  b.version = *version;
  for (const auto& s : sessions->get_array()) {
    if (!s.is_string() || s.get_string().size() > hub::kMaxSessionName) return;
    b.sessions.emplace_back(s.get_string());
  }
  noteRemote(*machine, std::move(b));
}

void ClusterRouter::onCommand(std::string_view payload) {
  auto o = parseObject(payload);
  if (!o) return;
  auto machine = text(*o, "machine");
  auto kind = text(*o, "kind");
  auto data = text(*o, "data", kMaxCommandData);
  auto from = text(*o, "from");
  if (!machine || !kind || !data || !from || !isId(*from)) return;
  auto l = local_.find(*machine);
  if (l == local_.end()) return;  // gone from here: the sender learns it from presence
  hub::BridgeLink& link = *l->second.link;
  if (*kind == "drop") {
    link.Drop("replaced by a newer connection of this machine");
    return;
  }
  if (*kind == "unwatch") {  // the node shows the session no more
    auto watched = l->second.remoteSessions.find(*data);
    if (watched == l->second.remoteSessions.end()) return;
    watched->second.erase(*from);
    if (watched->second.empty()) l->second.remoteSessions.erase(watched);
    return;
  }
  auto msg = protocol::Decode(*data);
  if (!msg) return;
  if (*kind == "attach" && msg->Type == protocol::TypeAttach) {
    protocol::AttachPayload attach;
    if (msg->ParsePayload(attach) || attach.Session.empty() || attach.MachineID != *machine) {
      return;
    }
    hub::ViewKey key{*machine, attach.Session};
    l->second.remoteSessions[attach.Session].insert(*from);
    // A newcomer's size does not displace that of the page that typed last.
    auto t = l->second.typist.find(attach.Session);
    if ((attach.Cols != 0 || attach.Rows != 0) && t != l->second.typist.end() &&
        t->second != *from) {
      attach.Cols = attach.Rows = 0;
      *data = protocol::Encode(protocol::NewMessage(protocol::TypeAttach, attach));
    }
    // Every viewer of the session on every node receives the replay: all of them reset first.
    resetLocalViewers(key);
    publishOut(key, "r");
    link.AttachToBridge(attach.Session, std::move(*data));
    return;
  }
  if (*kind == "send" &&
      (msg->Type == protocol::TypeInput || msg->Type == protocol::TypeResize ||
       msg->Type == protocol::TypeSessionCreate || msg->Type == protocol::TypeSessionClose)) {
    // A full queue toward the bridge loses this command as it would on one node; the page that
    // sent it is not told, since the answer cannot go back in time.
    if (msg->Type == protocol::TypeResize) {
      protocol::ResizePayload resize;
      if (msg->ParsePayload(resize)) return;
      if (o->contains("cols") && o->contains("rows")) {
        // A page on that node took the size: its node is the typist's from now on.
        l->second.typist.insert_or_assign(resize.Session, *from);
      } else if (auto t = l->second.typist.find(resize.Session);
                 t != l->second.typist.end() && t->second != *from) {
        return;  // not the typist's size
      }
    }
    std::optional<std::string> typedIn;
    if (msg->Type == protocol::TypeInput) {
      protocol::InputPayload input;
      if (msg->ParsePayload(input)) return;
      typedIn = input.Session;
    }
    link.ToBridge(std::move(*data));
    if (typedIn) {
      std::optional<Size> size;
      const json::value* cols = o->if_contains("cols");
      const json::value* rows = o->if_contains("rows");
      if (cols != nullptr && rows != nullptr && cols->is_int64() && rows->is_int64() &&
          cols->get_int64() >= 1 && rows->get_int64() >= 1 &&
          cols->get_int64() <= hub::kMaxDimension && rows->get_int64() <= hub::kMaxDimension) {
        size = Size{static_cast<int>(cols->get_int64()), static_cast<int>(rows->get_int64())};
      }
      typed(l->second, *typedIn, *from, size);
    }
  }
}

void ClusterRouter::onOutput(const hub::ViewKey& key, std::string_view payload) {
  if (payload.empty() || local_.contains(key.machine)) return;
  auto r = remote_.find(key.machine);
  if (r == remote_.end() || !r->second.up) return;
  if (payload[0] == 'o') {
    hub_.BridgeOutput(key.machine, *r->second.link, key.session, payload.substr(1));
  } else if (payload == "r") {
    resetLocalViewers(key);
  }
}

// ---- machines other nodes hold ----

void ClusterRouter::noteRemote(const std::string& machine, Bridge bridge) {
  // Only machines of the store: what Redis holds never grows this node's tables beyond them
  // (one added since the last reading of the store is learnt at the next full read of the keys).
  if (!catalog_.contains(machine)) return;
  Remote& r = remote_[machine];
  bool moved = !r.link || r.bridge.node != bridge.node || r.bridge.conn != bridge.conn;
  if (moved && r.up) {
    hub_.BridgeDown(machine, *r.link);
    r.up = false;
  }
  if (moved) {
    r.link = std::make_unique<RemoteBridge>(
        machine, bridge.node,
        [this](const RemoteBridge& to, CommandKind kind, std::string_view data) {
          return sendCommand(to, kind, data);
        },
        [this, machine] {
          auto it = remote_.find(machine);
          if (it != remote_.end()) it->second.up = false;
        });
  }
  r.bridge = std::move(bridge);
  r.confirmed = Clock::now();
  sync(machine);
}

void ClusterRouter::goneRemote(const std::string& machine, const std::string& node, bool expired) {
  auto r = remote_.find(machine);
  if (r == remote_.end() || r->second.bridge.node != node) return;
  if (r->second.up) hub_.BridgeDown(machine, *r->second.link);
  remote_.erase(r);
  if (auto rec = catalog_.find(machine); expired && record_ && rec != catalog_.end()) {
    record_(rec->second, false);
  }
}

// Gives the Hub what is known of a remote machine, unless this node holds it itself.
void ClusterRouter::sync(const std::string& machine) {
  auto it = remote_.find(machine);
  if (it == remote_.end() || local_.contains(machine)) return;
  auto rec = catalog_.find(machine);
  if (rec == catalog_.end()) return;
  Remote& r = it->second;
  if (!r.up) {
    protocol::BridgeHelloPayload hello;
    hello.Hostname = r.bridge.hostname;
    hello.OS = r.bridge.os;
    hello.Version = r.bridge.version;
    hello.Sessions.emplace();
    for (const auto& s : r.bridge.sessions) hello.Sessions->push_back({s, ""});
    r.up = true;
    r.shownSessions = r.bridge.sessions;
    hub_.BridgeUp(rec->second, *r.link, hello);  // attaches again what this node's pages show
  } else if (r.shownSessions != r.bridge.sessions) {
    r.shownSessions = r.bridge.sessions;
    hub_.BridgeSessions(machine, *r.link, r.bridge.sessions);
  }
}

bool ClusterRouter::sendCommand(const RemoteBridge& to, CommandKind kind, std::string_view data) {
  if (!cmd_.Up() || cmd_.PendingBytes() > kCommandBacklog) return false;
  json::object o;
  o["from"] = node_;
  o["machine"] = to.Machine();
  o["kind"] = kind == CommandKind::Send     ? "send"
              : kind == CommandKind::Attach ? "attach"
              : kind == CommandKind::Drop   ? "drop"
                                            : "unwatch";
  o["data"] = data;
  if (kind == CommandKind::Send && typing_) {
    o["cols"] = typing_->cols;
    o["rows"] = typing_->rows;
  }
  std::string text = json::serialize(o);
  std::string channel = nodeChannel(to.Node());
  return cmd_.Command({"PUBLISH", channel, text});
}

// ---- what this node writes ----

namespace {

std::string presenceText(const std::string& machine, bool online, const std::string& node,
                         std::uint64_t conn, const std::string& hostname, const std::string& os,
                         const std::string& version, const std::vector<std::string>& sessions) {
  json::object o;
  o["node"] = node;
  o["machine"] = machine;
  o["online"] = online;
  if (online) {
    o["conn"] = conn;
    o["hostname"] = hostname;
    o["os"] = os;
    o["version"] = version;
    json::array list;
    for (const auto& s : sessions) list.emplace_back(s);
    o["sessions"] = std::move(list);
  }
  return json::serialize(o);
}

}  // namespace

void ClusterRouter::announce(const std::string& machine, bool online) {
  std::string text;
  auto l = local_.find(machine);
  if (online && l != local_.end()) {
    const Bridge& b = l->second.bridge;
    text = presenceText(machine, true, node_, b.conn, b.hostname, b.os, b.version, b.sessions);
  } else {
    text = presenceText(machine, false, node_, 0, "", "", "", {});
  }
  cmd_.Command({"PUBLISH", kPresence, text});
}

void ClusterRouter::writeKey(const std::string& machine) {
  auto l = local_.find(machine);
  if (l == local_.end()) return;
  const Bridge& b = l->second.bridge;
  std::string text =
      presenceText(machine, true, node_, b.conn, b.hostname, b.os, b.version, b.sessions);
  std::string key = machineKey(machine);
  cmd_.Command({"SET", key, text, "PX", kTTLms});
}

void ClusterRouter::publishOut(const hub::ViewKey& key, std::string payload) {
  if (behind_.contains(key)) return;
  if (!cmd_.Up() || cmd_.PendingBytes() > kOutputBacklog) {
    behind_.insert(key);
    return;
  }
  std::string channel = outChannel(key);
  cmd_.Command({"PUBLISH", channel, payload}, [this, alive = alive_](const redisReply* r) {
    if (r != nullptr && *alive && !behind_.empty()) catchUp();
  });
}

// Sessions whose output other nodes missed are replayed to every viewer, once Redis takes it.
void ClusterRouter::catchUp() {
  if (behind_.empty() || !cmd_.Up() || cmd_.PendingBytes() > kCaughtUp) return;
  auto keys = std::exchange(behind_, {});
  for (const auto& key : keys) {
    auto l = local_.find(key.machine);
    if (l == local_.end()) continue;
    resetLocalViewers(key);
    publishOut(key, "r");
    protocol::AttachPayload attach{key.machine, key.session, 0, 0};
    l->second.link->AttachToBridge(
        key.session, protocol::Encode(protocol::NewMessage(protocol::TypeAttach, attach)));
  }
}

void ClusterRouter::replayRemoteViews() {
  for (const auto& [key, viewers] : views_) {
    auto r = remote_.find(key.machine);
    if (r == remote_.end() || !r->second.up || viewers.empty()) continue;
    hub_.Replay(*viewers.begin()->first, key);
  }
}

// ---- every second ----

void ClusterRouter::tick() {
  ticker_.expires_after(kTick);
  ticker_.async_wait([this, alive = alive_](boost::system::error_code ec) {
    if (ec || !*alive) return;
    for (const auto& [id, l] : local_) writeKey(id);
    auto now = Clock::now();
    std::vector<std::string> stale;
    for (const auto& [id, r] : remote_) {
      if (now - r.confirmed > kStale) stale.push_back(id);
    }
    for (const auto& id : stale) goneRemote(id, remote_.at(id).bridge.node);
    std::vector<std::string> ids;
    bool full = now - lastFull_ >= kFullRead;
    if (full) {
      for (const auto& [id, rec] : catalog_) {
        if (!local_.contains(id)) ids.push_back(id);
      }
    } else {
      for (const auto& [id, r] : remote_) ids.push_back(id);
    }
    if (cmd_.Up() && (full || !ids.empty())) {
      if (full) lastFull_ = now;
      readKeys(std::move(ids));
    }
    catchUp();
    tick();
  });
}

void ClusterRouter::readKeys(std::vector<std::string> machines) {
  for (std::size_t at = 0; at < machines.size(); at += kKeysPerRead) {
    std::vector<std::string> ids(machines.begin() + static_cast<std::ptrdiff_t>(at),
                                 machines.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                        machines.size(), at + kKeysPerRead)));
    std::vector<std::string> keys;
    for (const auto& id : ids) keys.push_back(machineKey(id));
    std::vector<std::string_view> args{"MGET"};
    for (const auto& k : keys) args.push_back(k);
    cmd_.Command(args, [this, alive = alive_, ids = std::move(ids)](const redisReply* r) {
      if (r == nullptr || !*alive || r->type != REDIS_REPLY_ARRAY || r->elements != ids.size()) {
        return;
      }
      for (std::size_t i = 0; i < ids.size(); ++i) {
        const redisReply* e = r->element[i];
        if (e->type == REDIS_REPLY_STRING) {
          std::string payload(e->str, e->len);
          if (payload.size() <= kMaxControl) onPresence(payload);
        } else if (e->type == REDIS_REPLY_NIL && Clock::now() - cmdUp_ >= kRewrite) {
          // (Just after Redis came back, its holder may not have written the key again yet.)
          auto it = remote_.find(ids[i]);
          if (it != remote_.end()) goneRemote(ids[i], it->second.bridge.node, true);
        }
      }
    });
  }
}

}  // namespace cluster
