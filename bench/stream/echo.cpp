// Keystroke echo: one key at a time into a raw-mode cat, each timed from the moment it was handed
// on to the moment its echo arrived.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "parts.hpp"
#include "pin.hpp"
#include "terminal_scan.hpp"

namespace bench {
namespace {

using namespace std::chrono_literals;

// How long one echo may take before the measurement is given up.
constexpr auto kStallBound = 5s;

char keyFor(std::size_t i) {
  return static_cast<char>('a' + i % 26);
}

// Recognises each echo and sends the next key from the subject's own thread, so no thread hop
// of the benchmark's lands in the figures.
struct Driver {
  Driver(Subject& s, std::string name, std::size_t keys)
      : subject(s), session(std::move(name)), sent(keys), arrived(keys) {}

  void Feed(const Chunk& c) {
    std::lock_guard lock(mu);
    if (done >= sent.size()) return;
    text.clear();
    filter.Feed(c.data, text);
    if (text.find(keyFor(done)) == std::string::npos) return;
    arrived[done] = c.at;
    ++done;
    if (done < sent.size()) {
      sent[done] = subject.TypeFromHandler(session, std::string(1, keyFor(done)));
    }
    cv.notify_all();
  }

  Subject& subject;
  const std::string session;
  std::mutex mu;
  std::condition_variable cv;
  PrintableFilter filter;
  std::string text;
  std::vector<Clock::time_point> sent;  // [0] is set by the starter, the rest by Feed
  std::vector<Clock::time_point> arrived;
  std::size_t done = 0;  // echoes seen
};

}  // namespace

errs::Result<EchoFigures> MeasureEcho(const Stage& stage, Subject& s, int keys) {
  std::string name = "echo-" + s.Name();
  std::replace(name.begin(), name.end(), ' ', '-');
  if (auto err = stage.NewSession(name, stage.EchoCommand())) return err;
  struct Cleanup {
    const Stage& stage;
    Subject& s;
    const std::string& name;
    ~Cleanup() {
      s.SetHandler(name, nullptr);
      stage.KillSession(name);
    }
  } cleanup{stage, s, name};

  if (auto err = s.Attach(name)) return errs::Error::Wrap("attaching " + name, err);
  if (!WaitSettled(s, name, 300ms, 10s)) {
    return errs::Error::New(s.Name() + ": session " + name + " drew nothing within 10 s");
  }
  ApplyPins(stage, s);
  auto driver = std::make_shared<Driver>(s, name, static_cast<std::size_t>(keys));
  if (!s.SetHandler(name, [driver](const Chunk& c) { driver->Feed(c); })) {
    return errs::Error::New(s.Name() + ": cannot watch " + name);
  }
  // Not under the driver's lock: the bridge's peer runs the send on the thread that feeds it.
  auto first = s.Type(name, std::string(1, keyFor(0)));
  if (!first) return errs::Error::New(s.Name() + ": cannot send a keystroke");
  {
    std::lock_guard lock(driver->mu);
    driver->sent[0] = *first;
  }

  std::unique_lock lock(driver->mu);
  for (;;) {
    const std::size_t before = driver->done;
    if (before >= driver->sent.size()) break;
    if (!driver->cv.wait_for(lock, kStallBound, [&] { return driver->done != before; })) {
      return errs::Error::New(s.Name() + ": no echo of keystroke " + std::to_string(before + 1) +
                              " within 5 s");
    }
  }
  std::vector<double> ms;
  for (std::size_t i = 0; i < driver->sent.size(); ++i) {
    ms.push_back(
        std::chrono::duration<double, std::milli>(driver->arrived[i] - driver->sent[i]).count());
  }
  return EchoFigures{s.Name(), SpreadOf(ms)};
}

}  // namespace bench
