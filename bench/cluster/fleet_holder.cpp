// The fleet's child process and the parent's reading of its tallies.
#include "fleet_holder.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "fleet.hpp"
#include "loop.hpp"
#include "stream/proc.hpp"

namespace clusterbench {
namespace {

constexpr std::string_view kTally = "tally ";

std::size_t field(std::string_view line, std::string_view key) {
  const auto at = line.find(key);
  if (at == std::string_view::npos) return 0;
  std::size_t n = 0;
  std::from_chars(line.data() + at + key.size(), line.data() + line.size(), n);
  return n;
}

}  // namespace

errs::Error FleetHolder::Start(std::uint16_t port, const std::vector<std::string>& tokens,
                               const std::string& dir, const std::string& name) {
  const std::string tokenFile = dir + "/tokens-" + name;
  {
    std::ofstream out(tokenFile);
    for (const auto& t : tokens) out << t << "\n";
    if (!out) return errs::Error::New("cannot write " + tokenFile);
  }
  logFile_ = dir + "/fleet-" + name + ".log";
  const std::vector<std::string> argv{"/proc/self/exe", "--hold-fleet", std::to_string(port),
                                      tokenFile};
  return process_.Start(argv, bench::CurrentEnv(), logFile_);
}

std::optional<HeldTally> FleetHolder::Tally() const {
  auto text = bench::ReadSmallFile(logFile_);
  if (!text) return std::nullopt;
  const auto at = text->rfind(kTally);
  if (at == std::string::npos) return std::nullopt;
  const auto end = text->find('\n', at);
  if (end == std::string::npos) return std::nullopt;  // still being written
  const std::string_view line(text->data() + at, end - at);
  HeldTally t;
  t.up = field(line, "up=");
  t.dialing = field(line, "dialing=");
  t.gaveUp = field(line, "gave_up=");
  t.ended = field(line, "ended=");
  if (const auto ms = line.find("settled_ms="); ms != std::string_view::npos) {
    t.settledSeconds = double(field(line, "settled_ms=")) / 1000.0;
  }
  return t;
}

int HoldFleet(const std::string& portText, const std::string& tokenFile) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || port == 0 || port > 65535) {
    std::fprintf(stderr, "bad port %s\n", portText.c_str());
    return 2;
  }
  std::vector<std::string> tokens;
  std::ifstream in(tokenFile);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) tokens.push_back(line);
  }
  relaybench::Loop loop;
  auto fleet = loop.Call([&] {
    auto f = std::make_shared<relaybench::Fleet>(loop.Executor(), static_cast<std::uint16_t>(port),
                                                 tokens, std::chrono::seconds(30));
    f->Start();
    return f;
  });
  // Runs until SIGTERM ends the process; the kernel closes the connections.
  for (;;) {
    const auto t = loop.Call([&] { return fleet->Count(); });
    std::string line = "tally up=" + std::to_string(t.up) +
                       " dialing=" + std::to_string(t.dialing) +
                       " gave_up=" + std::to_string(t.gaveUp) + " ended=" + std::to_string(t.ended);
    if (t.settledSeconds) {
      line += " settled_ms=" + std::to_string(static_cast<long long>(*t.settledSeconds * 1000));
    }
    for (const auto& [why, n] : t.refusals) line += " | refused " + std::to_string(n) + ": " + why;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace clusterbench
