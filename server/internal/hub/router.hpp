// The routing between bridges and pages, as the connections call it: which machine's bridge is
// where, and which pages see which session. One relay process routes in memory (Hub); several
// relay nodes behind one address would implement this same interface over a message bus, and
// nothing that calls it would change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"
#include "hub/links.hpp"
#include "protocol/messages.hpp"

namespace hub {

// A machine as the accounts know it.
struct MachineRecord {
  std::string id;
  std::string name;
  std::string owner;
  std::optional<std::int64_t> lastSeen;
};

class Router {
 public:
  virtual ~Router() = default;

  // ---- bridges ----
  // Whether a new connection for the machine may be accepted now (see Hub for the rule).
  virtual bool AdmitBridge(const std::string& machineId) = 0;
  // The bridge's hello arrived: the machine is online through this link from now on.
  virtual void BridgeUp(const MachineRecord& machine, BridgeLink& link,
                        const protocol::BridgeHelloPayload& hello) = 0;
  virtual void BridgeSessions(const std::string& machineId, BridgeLink& link,
                              std::vector<std::string> sessions) = 0;
  virtual void BridgeOutput(const std::string& machineId, BridgeLink& link,
                            std::string_view session, std::string_view base64) = 0;
  virtual void BridgeDown(const std::string& machineId, BridgeLink& link) = 0;

  // ---- pages ----
  virtual void ViewerUp(ViewerLink& viewer) = 0;
  virtual void ViewerDown(ViewerLink& viewer) = 0;
  // Each returns the refusal to show the page; none when it went through.
  virtual errs::Error Open(ViewerLink& viewer, const ViewKey& key, int cols, int rows) = 0;
  virtual errs::Error CloseView(ViewerLink& viewer, const ViewKey& key) = 0;
  virtual errs::Error Input(ViewerLink& viewer, const ViewKey& key, std::string_view bytes) = 0;
  virtual errs::Error Resize(ViewerLink& viewer, const ViewKey& key, int cols, int rows) = 0;
  // The viewer asks that its size count from now on, as if it had typed.
  virtual errs::Error TakeSize(ViewerLink& viewer, const ViewKey& key, int cols, int rows) = 0;
  virtual errs::Error CreateSession(ViewerLink& viewer, const std::string& machineId,
                                    std::string_view name, std::string_view command) = 0;
  virtual errs::Error CloseSession(ViewerLink& viewer, const std::string& machineId,
                                   std::string_view name) = 0;
  // The viewer dropped output it could not take in time; it wants the screen again.
  virtual void Replay(ViewerLink& viewer, const ViewKey& key) = 0;

  // ---- accounts ----
  // Every machine the accounts hold, read again: added ones appear offline, removed ones go.
  virtual void Catalog(const std::vector<MachineRecord>& machines) = 0;
};

}  // namespace hub
