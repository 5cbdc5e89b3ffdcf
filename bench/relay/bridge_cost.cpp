// The real bridge's cost beside the relay's: a session prints a known amount once the page sends
// a keystroke; the bridge's, the relay's and tmux's CPU until the end marker reaches the page.
#include <thread>
#include <tuple>

#include "parts.hpp"
#include "stream/proc.hpp"
#include "stream/stage.hpp"
#include "stream/terminal_scan.hpp"

namespace relaybench {
namespace {

using namespace std::chrono_literals;

constexpr double kMiB = 1024.0 * 1024.0;

// What the page's handler sees of the session, on the loop.
struct Watch {
  bench::MarkerScanner scanner{
      {std::string(bench::kEndMarker), std::string(bench::kEndMarkerAgain)}};
  std::optional<std::size_t> marker;  // which one arrived first
  std::uint64_t bytes = 0;            // terminal bytes until then
  std::uint64_t messages = 0;         // output messages until then
  Clock::time_point at;
};

double cpuMs(std::optional<std::uint64_t> before, std::optional<std::uint64_t> after) {
  return before && after ? double(*after - *before) / 1e6 : 0;
}

}  // namespace

errs::Result<BridgeCostFigures> MeasureBridgeCost(Loop& loop, RelayRun& relay, BridgeScene& scene,
                                                  std::uint64_t genBytes) {
  if (auto err = scene.View(kGenSession)) return err;
  auto watch = std::make_shared<Watch>();
  Page& page = scene.ThePage();
  scene.Watch([watch](std::string_view bytes, Clock::time_point at) {
    if (watch->marker) return;
    watch->bytes += bytes.size();
    ++watch->messages;
    if (auto m = watch->scanner.Feed(bytes)) {
      watch->marker = m;
      watch->at = at;
    }
  });

  const pid_t bridgePid = scene.BridgePid();
  const auto tmuxPid = scene.TmuxPid();
  const auto bridge0 = bench::CpuNanos(bridgePid);
  const auto relay0 = bench::CpuNanos(relay.Pid());
  const auto tmux0 = tmuxPid ? bench::CpuNanos(*tmuxPid) : std::nullopt;
  const auto bridgeSlices0 = bench::CpuSlices(bridgePid);
  const auto relaySlices0 = bench::CpuSlices(relay.Pid());
  const std::string machine = scene.MachineId();
  const Clock::time_point start =
      loop.Call([&] { return page.Input(machine, std::string(kGenSession), "g"); });

  const auto bound = 60s + std::chrono::seconds(genBytes / (1024 * 1024) * 5);
  const auto deadline = start + bound;
  for (;;) {
    const bool done = loop.Call([&] { return watch->marker.has_value(); });
    if (done) break;
    if (Clock::now() >= deadline) {
      return errs::Error::New("the end marker did not reach the page within " +
                              std::to_string(bound.count()) + " s; the bridge's log:\n" +
                              scene.BridgeLogTail());
    }
    std::this_thread::sleep_for(5ms);
  }
  const auto bridge1 = bench::CpuNanos(bridgePid);
  const auto relay1 = bench::CpuNanos(relay.Pid());
  const auto tmux1 = tmuxPid ? bench::CpuNanos(*tmuxPid) : std::nullopt;
  const auto bridgeSlices1 = bench::CpuSlices(bridgePid);
  const auto relaySlices1 = bench::CpuSlices(relay.Pid());

  BridgeCostFigures f;
  f.paneMiB = double(genBytes) / kMiB;
  f.pages = scene.Pages();
  auto [marker, bytes, messages, at] = loop.Call(
      [&] { return std::tuple(*watch->marker, watch->bytes, watch->messages, watch->at); });
  f.deliveredMiB = double(bytes) / kMiB;
  f.messages = messages;
  f.seconds = std::chrono::duration<double>(at - start).count();
  f.markerLost = marker != 0;
  f.bridgeCpuMs = cpuMs(bridge0, bridge1);
  f.relayCpuMs = cpuMs(relay0, relay1);
  f.tmuxCpuMs = cpuMs(tmux0, tmux1);
  if (bridgeSlices0 && bridgeSlices1) f.bridgeSlices = *bridgeSlices1 - *bridgeSlices0;
  if (relaySlices0 && relaySlices1) f.relaySlices = *relaySlices1 - *relaySlices0;
  scene.KillSession(kGenSession);
  return f;
}

}  // namespace relaybench
