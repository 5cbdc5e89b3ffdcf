// A signed-in page's WebSocket: its requests to the router, and what the router has for it. Each
// page has a budget of bytes queued for it: a page that falls behind by more loses the output it
// has not received yet, and once it has caught up it gets a fresh replay of each screen it missed,
// marked so that it clears its terminal first. A slow page never holds up a bridge or other pages.
// A page that asked for binary output gets each terminal's output as the bytes themselves, in a
// binary message headed by the terminal's number on this socket, which its reset tells it.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "accounts/audit_trail.hpp"
#include "conns/slot.hpp"
#include "hub/router.hpp"
#include "net/ws_peer.hpp"

namespace conns {

net::WsLimits PageLimits();

// Output queued for a page beyond this is dropped (and replayed later).
inline constexpr std::size_t kPageBudget = 1024 * 1024;

class PageConn final : public net::WsPeer, public hub::ViewerLink {
 public:
  // audit, when not null, records the terminals opened and closed and the sessions created and
  // closed. binary: the page takes output in binary messages.
  PageConn(std::unique_ptr<net::WebSocket> ws, hub::Router& router, std::string user,
           std::string address, Slot slot, accounts::AuditTrail* audit = nullptr,
           bool binary = false);

  const std::string& User() const override { return user_; }
  void Machines(const std::vector<hub::MachineView>& machines) override;
  void Reset(const hub::ViewKey& key) override;
  void Output(const hub::ViewKey& key, std::string_view base64) override;
  void SharedOutput(const hub::ViewKey& key, const hub::SessionOutput& out) override;
  void Ended(const hub::ViewKey& key, std::string_view reason) override;
  void Size(const hub::ViewKey& key, int cols, int rows, bool yours) override;
  void GoingAway() override { Close(1012, "service restart"); }

 private:
  void OnOpen() override;
  void OnMessage(std::string_view text) override;
  void OnDrained() override;
  void OnEnd() override;
  std::uint64_t tag(const hub::ViewKey& key);
  void fellBehind(const hub::ViewKey& key);
  void audit(std::string_view event, const std::string& machineId, std::string_view session,
             std::string_view why = {});

  hub::Router& router_;
  std::string user_;
  std::string address_;
  Slot slot_;
  bool up_ = false;
  bool binary_;
  std::map<hub::ViewKey, std::uint64_t> tags_;  // the views this page has had, for their messages
  std::set<hub::ViewKey> behind_;               // views whose output was dropped
  std::map<hub::ViewKey, std::string> unsentSizes_;  // size messages refused for a full queue
  std::set<hub::ViewKey> replaying_;                 // reset, and waiting for their replay to begin
  accounts::AuditTrail* audit_;
  std::set<hub::ViewKey> open_;               // terminals opened and not closed, for the audit
  std::map<std::string, std::string> names_;  // machine names by id, from the last list
};

}  // namespace conns
