// Keystroke echo through the relay: the page sends one key at a time to a raw-mode cat behind
// the real bridge, and times it from being queued to its echo arriving, sending the next key
// from the loop as soon as the echo is seen.
#include <thread>

#include "parts.hpp"
#include "stream/terminal_scan.hpp"

namespace relaybench {
namespace {

using namespace std::chrono_literals;

// How long one echo may take before the measurement is given up.
constexpr auto kStallBound = 5s;

char keyFor(std::size_t i) {
  return static_cast<char>('a' + i % 26);
}

// Lives on the loop, fed by the page's handler.
struct Driver {
  Driver(Page& p, std::string m, std::size_t keys)
      : page(p), machine(std::move(m)), sent(keys), arrived(keys) {}

  void Feed(std::string_view bytes, Clock::time_point at) {
    if (done >= sent.size()) return;
    text.clear();
    filter.Feed(bytes, text);
    if (text.find(keyFor(done)) == std::string::npos) return;
    arrived[done] = at;
    ++done;
    if (done < sent.size()) sent[done] = page.Input(machine, session, std::string(1, keyFor(done)));
  }

  Page& page;
  const std::string machine;
  const std::string session{kEchoSession};
  bench::PrintableFilter filter;
  std::string text;
  std::vector<Clock::time_point> sent;
  std::vector<Clock::time_point> arrived;
  std::size_t done = 0;
};

}  // namespace

errs::Result<EchoFigures> MeasureRelayEcho(Loop& loop, BridgeScene& scene, int keys) {
  if (auto err = scene.View(kEchoSession)) return err;
  Page& page = scene.ThePage();
  auto driver = std::make_shared<Driver>(page, scene.MachineId(), static_cast<std::size_t>(keys));
  scene.Watch([driver](std::string_view bytes, Clock::time_point at) { driver->Feed(bytes, at); });
  loop.Call([&] {
    driver->sent[0] = page.Input(driver->machine, driver->session, std::string(1, keyFor(0)));
  });

  std::size_t seen = 0;
  auto progressAt = Clock::now();
  while (seen < driver->sent.size()) {
    const std::size_t now = loop.Call([&] { return driver->done; });
    if (now != seen) {
      seen = now;
      progressAt = Clock::now();
    } else if (Clock::now() - progressAt > kStallBound) {
      return errs::Error::New("no echo of keystroke " + std::to_string(seen + 1) +
                              " through the relay within 5 s");
    }
    std::this_thread::sleep_for(2ms);
  }
  std::vector<double> ms = loop.Call([&] {
    std::vector<double> out;
    for (std::size_t i = 0; i < driver->sent.size(); ++i) {
      out.push_back(
          std::chrono::duration<double, std::milli>(driver->arrived[i] - driver->sent[i]).count());
    }
    return out;
  });
  return EchoFigures{"page - relay - bridge", bench::SpreadOf(ms)};
}

}  // namespace relaybench
