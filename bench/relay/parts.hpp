// The measurements, one per part of the report.
#pragma once

#include <string>
#include <vector>

#include "bridge_scene.hpp"
#include "errs/errs.hpp"
#include "loop.hpp"
#include "relay_run.hpp"
#include "results.hpp"
#include "seed.hpp"

namespace relaybench {

// A line on standard error about what the benchmark is doing.
void Progress(const std::string& text);

// One fake bridge per token, all up at once, then idle for idleSeconds.
errs::Result<IdleFigures> MeasureIdle(Loop& loop, RelayRun& relay,
                                      const std::vector<std::string>& tokens, double idleSeconds);

// The fake bridge of the "flood" machine streams 4 KiB output messages to each count of pages in
// turn, for `seconds` each; mibPerSecond 0 streams as fast as the relay takes them. With binary
// the pages take their output in binary messages.
errs::Result<std::vector<FanoutFigures>> MeasureFanout(
    Loop& loop, RelayRun& relay, const Accounts& accounts, const std::string& cookie,
    const std::vector<int>& viewers, double seconds, double mibPerSecond, bool binary = false);

// The real bridge's session "gen" prints its bytes to the scene's page, started by a keystroke.
errs::Result<BridgeCostFigures> MeasureBridgeCost(Loop& loop, RelayRun& relay, BridgeScene& scene,
                                                  std::uint64_t genBytes);

// `keys` keystrokes from the page into the scene's session "echo", one at a time.
errs::Result<EchoFigures> MeasureRelayEcho(Loop& loop, BridgeScene& scene, int keys);

// The stream benchmark's own echo figures (the bridge against an in-process peer, and the local
// tmux client) for the same number of keystrokes, from its report.
errs::Result<std::vector<EchoFigures>> MeasureStreamEcho(const std::string& program, int keys,
                                                         const std::string& logFile);

}  // namespace relaybench
