// The routing with the terminal bytes it carries counted for /metrics: output from bridges to
// pages (as the bytes the base64 stands for), input from pages to bridges, and the output pages
// dropped for being slow (each a replay they asked for). Everything else is
// passed through unchanged. Network executor only, as the routing is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hub/router.hpp"
#include "metrics/metrics.hpp"

namespace serve {

class CountingRouter final : public hub::Router {
 public:
  explicit CountingRouter(hub::Router& inner) : inner_(inner) {}

  const metrics::Counter& BytesFromBridges() const { return fromBridges_; }
  const metrics::Counter& BytesToBridges() const { return toBridges_; }
  // Times a page dropped output it could not take in time (and so asked for the screen again).
  const metrics::Counter& PageDrops() const { return pageDrops_; }

  bool AdmitBridge(const std::string& machineId) override { return inner_.AdmitBridge(machineId); }
  void BridgeUp(const hub::MachineRecord& machine, hub::BridgeLink& link,
                const protocol::BridgeHelloPayload& hello) override {
    inner_.BridgeUp(machine, link, hello);
  }
  void BridgeSessions(const std::string& machineId, hub::BridgeLink& link,
                      std::vector<std::string> sessions) override {
    inner_.BridgeSessions(machineId, link, std::move(sessions));
  }
  void BridgeOutput(const std::string& machineId, hub::BridgeLink& link, std::string_view session,
                    std::string_view base64) override {
    fromBridges_.Add(decodedSize(base64));
    inner_.BridgeOutput(machineId, link, session, base64);
  }
  void BridgeDown(const std::string& machineId, hub::BridgeLink& link) override {
    inner_.BridgeDown(machineId, link);
  }
  void ViewerUp(hub::ViewerLink& viewer) override { inner_.ViewerUp(viewer); }
  void ViewerDown(hub::ViewerLink& viewer) override { inner_.ViewerDown(viewer); }
  errs::Error Open(hub::ViewerLink& viewer, const hub::ViewKey& key, int cols, int rows) override {
    return inner_.Open(viewer, key, cols, rows);
  }
  errs::Error CloseView(hub::ViewerLink& viewer, const hub::ViewKey& key) override {
    return inner_.CloseView(viewer, key);
  }
  errs::Error Input(hub::ViewerLink& viewer, const hub::ViewKey& key,
                    std::string_view bytes) override {
    auto err = inner_.Input(viewer, key, bytes);
    if (!err) toBridges_.Add(bytes.size());
    return err;
  }
  errs::Error Resize(hub::ViewerLink& viewer, const hub::ViewKey& key, int cols,
                     int rows) override {
    return inner_.Resize(viewer, key, cols, rows);
  }
  errs::Error TakeSize(hub::ViewerLink& viewer, const hub::ViewKey& key, int cols,
                       int rows) override {
    return inner_.TakeSize(viewer, key, cols, rows);
  }
  errs::Error CreateSession(hub::ViewerLink& viewer, const std::string& machineId,
                            std::string_view name, std::string_view command) override {
    return inner_.CreateSession(viewer, machineId, name, command);
  }
  errs::Error CloseSession(hub::ViewerLink& viewer, const std::string& machineId,
                           std::string_view name) override {
    return inner_.CloseSession(viewer, machineId, name);
  }
  void Replay(hub::ViewerLink& viewer, const hub::ViewKey& key) override {
    pageDrops_.Add();
    inner_.Replay(viewer, key);
  }
  void Catalog(const std::vector<hub::MachineRecord>& machines) override {
    inner_.Catalog(machines);
  }

 private:
  // What standard base64 of this length stands for.
  static std::size_t decodedSize(std::string_view base64) {
    std::size_t n = base64.size() / 4 * 3;
    if (base64.size() >= 1 && base64.back() == '=') --n;
    if (base64.size() >= 2 && base64[base64.size() - 2] == '=') --n;
    return n;
  }

  hub::Router& inner_;
  metrics::Counter fromBridges_;
  metrics::Counter toBridges_;
  metrics::Counter pageDrops_;
};

}  // namespace serve
