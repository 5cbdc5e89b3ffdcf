#include "conns/page_conn.hpp"

#include "api/page_messages.hpp"
#include "logging/logging.hpp"
#include "logging/peer_text.hpp"

namespace conns {
namespace {

constexpr std::uint64_t kMachinesTag = 1;  // the machine list: a newer one replaces a queued one

}  // namespace

net::WsLimits PageLimits() {
  net::WsLimits l;
  l.maxMessage = 64 * 1024;
  l.queueBytes = 2 * kPageBudget;
  return l;
}

PageConn::PageConn(std::unique_ptr<net::WebSocket> ws, hub::Router& router, std::string user,
                   std::string address, Slot slot, accounts::AuditTrail* audit, bool binary)
    : WsPeer(std::move(ws), PageLimits()),
      router_(router),
      user_(std::move(user)),
      address_(std::move(address)),
      slot_(std::move(slot)),
      binary_(binary),
      audit_(audit) {}

void PageConn::audit(std::string_view event, const std::string& machineId, std::string_view session,
                     std::string_view why) {
  if (audit_ == nullptr) return;
  auto name = names_.find(machineId);
  std::string details = "machine \"" + (name != names_.end() ? name->second : machineId) +
                        "\", session \"" + std::string(session) + "\"";
  if (!why.empty()) details += ": " + std::string(why);
  audit_->Record(event, user_, address_, std::move(details));
}

std::uint64_t PageConn::tag(const hub::ViewKey& key) {
  auto [it, added] = tags_.try_emplace(key, tags_.size() + kMachinesTag + 1);
  return it->second;
}

void PageConn::OnOpen() {
  up_ = true;
  Send(api::HelloMessage(user_));
  router_.ViewerUp(*this);
  logging::Log("Page connected: user " + logging::PeerText(user_) + " from " + address_);
}

void PageConn::Machines(const std::vector<hub::MachineView>& machines) {
  // Kept for the audit's lines, which name machines as people do; only the user's own are here.
  names_.clear();
  for (const auto& m : machines) names_[m.id] = m.name;
  SendReplacing(api::MachinesMessage(machines), kMachinesTag);
}

void PageConn::Reset(const hub::ViewKey& key) {
  // A reset starts a fresh replay: whatever of the old screen is still queued is useless now.
  std::uint64_t t = tag(key);
  DropQueued(t);
  behind_.erase(key);
  // A binary page learns the view's number here: no output of the view comes before its reset.
  auto terminal =
      binary_ ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(t)) : std::nullopt;
  if (!Send(api::ResetMessage(key, terminal), t)) return fellBehind(key);
  replaying_.insert(key);
}

void PageConn::Output(const hub::ViewKey& key, std::string_view base64) {
  SharedOutput(key, hub::SessionOutput(base64));
}

void PageConn::SharedOutput(const hub::ViewKey& key, const hub::SessionOutput& out) {
  if (behind_.contains(key)) return;  // dropped until the replay
  const std::uint64_t t = tag(key);
  // For a binary page the bytes, decoded once for every binary viewer; the number before them is
  // this page's own, written as the message leaves. Base64 the relay checked always decodes.
  const std::shared_ptr<const std::string>* bytes = binary_ ? &out.Bytes() : nullptr;
  if (bytes != nullptr && !*bytes) bytes = nullptr;
  const std::shared_ptr<const std::string>* msg = nullptr;
  if (bytes == nullptr) {
    msg = &out.Shared([&key](std::string_view base64) { return api::OutputMessage(key, base64); });
  }
  auto send = [&](bool counted) {
    if (bytes != nullptr) return SendNumbered(static_cast<std::uint32_t>(t), *bytes, t, counted);
    return counted ? Send(*msg, t) : SendUncounted(*msg, t);
  };
  // The first output after a reset begins the replay (the scrollback, then the screen): it is
  // queued outside the budget, since dropping it would only cost another replay and another
  // reset of every viewer of the session. It is one bridge message, bounded by the bridge's
  // limit, and once per reset.
  if (replaying_.erase(key) > 0) {
    if (!send(false)) fellBehind(key);
    return;
  }
  // One message larger than the budget still goes to a page that has nothing queued.
  const std::size_t size = bytes != nullptr ? (*bytes)->size() + 4 : (*msg)->size();
  if (QueuedBytes() > 0 && QueuedBytes() + size > kPageBudget) return fellBehind(key);
  if (!send(true)) fellBehind(key);
}

void PageConn::Ended(const hub::ViewKey& key, std::string_view reason) {
  if (open_.erase(key) > 0) audit(store::audit::kTerminalClosed, key.machine, key.session, reason);
  behind_.erase(key);
  unsentSizes_.erase(key);
  replaying_.erase(key);
  auto it = tags_.find(key);
  if (it != tags_.end()) DropQueued(it->second);
  Send(api::EndedMessage(key, reason));
}

void PageConn::Size(const hub::ViewKey& key, int cols, int rows, bool yours) {
  // Untagged, so that the reset of a replay that follows does not drop it. One refused for a full
  // queue is sent once the page has caught up, before its replays: a page never keeps a wrong size.
  std::string msg = api::SizeMessage(key, cols, rows, yours);
  if (Send(msg)) {
    unsentSizes_.erase(key);
  } else {
    unsentSizes_[key] = std::move(msg);
  }
}

void PageConn::fellBehind(const hub::ViewKey& key) {
  DropQueued(tag(key));
  replaying_.erase(key);
  behind_.insert(key);
}

void PageConn::OnDrained() {
  // Caught up: the screens that lost output are replayed, each one once.
  auto sizes = std::move(unsentSizes_);
  unsentSizes_.clear();
  for (auto& [key, msg] : sizes) {
    if (!Send(msg)) unsentSizes_[key] = std::move(msg);
  }
  auto keys = std::move(behind_);
  behind_.clear();
  for (const auto& key : keys) router_.Replay(*this, key);
}

void PageConn::OnMessage(std::string_view text) {
  auto req = api::ParsePageRequest(text);
  if (!req) {
    Send(api::ErrorMessage(api::RequestType(text), "", "", req.error().Text()));
    return;
  }
  hub::ViewKey key{req->machine, req->session};
  errs::Error err;
  switch (req->kind) {
    case api::Kind::Open:
      behind_.erase(key);
      err = router_.Open(*this, key, req->cols, req->rows);
      if (!err && open_.insert(key).second) {
        audit(store::audit::kTerminalOpened, key.machine, key.session);
      }
      break;
    case api::Kind::Close:
      err = router_.CloseView(*this, key);
      if (!err) {
        behind_.erase(key);
        unsentSizes_.erase(key);
        replaying_.erase(key);
        if (auto it = tags_.find(key); it != tags_.end()) DropQueued(it->second);
        if (open_.erase(key) > 0) {
          audit(store::audit::kTerminalClosed, key.machine, key.session, "closed by the page");
        }
      }
      break;
    case api::Kind::Input:
      err = router_.Input(*this, key, req->data);
      break;
    case api::Kind::Resize:
      err = router_.Resize(*this, key, req->cols, req->rows);
      break;
    case api::Kind::TakeSize:
      err = router_.TakeSize(*this, key, req->cols, req->rows);
      break;
    case api::Kind::SessionCreate:
      err = router_.CreateSession(*this, req->machine, req->session, req->command);
      if (!err) audit(store::audit::kSessionCreated, req->machine, req->session);
      break;
    case api::Kind::SessionClose:
      err = router_.CloseSession(*this, req->machine, req->session);
      if (!err) audit(store::audit::kSessionClosed, req->machine, req->session);
      break;
  }
  if (err) Send(api::ErrorMessage(req->type, req->machine, req->session, err.Text()));
}

void PageConn::OnEnd() {
  if (!up_) return;
  router_.ViewerDown(*this);
  for (const auto& key : open_) {
    audit(store::audit::kTerminalClosed, key.machine, key.session, "the page went away");
  }
  open_.clear();
  logging::Log("Page disconnected: user " + logging::PeerText(user_));
}

}  // namespace conns
