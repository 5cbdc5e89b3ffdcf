// What the benchmark measures: something that shows a tmux session's terminal output and takes
// keystrokes for it. The floor is a tmux client in a pseudo-terminal read by this process; the
// bridge is the real program talking to a WebSocket peer in this process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errs/errs.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;

// One piece of terminal output as the subject delivered it: one read of the pseudo-terminal, or
// one output message.
struct Chunk {
  std::string_view data;      // terminal bytes; valid during the call only
  std::size_t wireBytes = 0;  // bytes that carried them (the message; for the floor the data)
  Clock::time_point at;       // when it arrived
};

class Subject {
 public:
  // Sees every chunk of one session, on the subject's own receiving thread, one at a time.
  using Handler = std::function<void(const Chunk&)>;

  virtual ~Subject() = default;

  virtual std::string Name() const = 0;

  // Attaches a terminal of 120 by 30 to the session "tmb-" + name.
  virtual errs::Error Attach(const std::string& name) = 0;

  // Sets the handler of a session's output (empty: none); effective for the next chunk.
  virtual bool SetHandler(const std::string& name, Handler handler) = 0;

  // Sends keystrokes to the session from any thread; the moment they were handed on (to the
  // pseudo-terminal, or to the socket layer), or nothing when that failed.
  virtual std::optional<Clock::time_point> Type(const std::string& name, std::string keys) = 0;
  // The same from inside that session's handler.
  virtual Clock::time_point TypeFromHandler(const std::string& name, std::string keys) = 0;

  // Chunks received for the session so far, and when the last one came.
  virtual std::uint64_t Chunks(const std::string& name) const = 0;
  virtual Clock::time_point LastChunk(const std::string& name) const = 0;

  // The process whose CPU time and memory are the subject's cost; nothing when it is this one.
  virtual std::optional<pid_t> MeasuredPid() const = 0;

  // CPU time spent so far on the subject's side in nanoseconds: the bridge process, or the
  // floor's reading threads (those still running).
  virtual std::optional<std::uint64_t> CpuNanos() const = 0;
};

// A tmux client per attached session in a pseudo-terminal, read 4,096 bytes at a time.
std::unique_ptr<Subject> MakeFloor();
// The same, and every chunk sent unchanged over a loopback TCP connection by the reading thread:
// a reference for what putting the output on a network costs at the least, held to no target.
std::unique_ptr<Subject> MakeFloorWithSend();

struct BridgeSetup {
  std::string program;  // the vellicor executable
  bool tls = false;     // serve wss with the certificates below, and trust caFile
  std::string certFile, keyFile, caFile;
  std::string logFile;  // where its standard output and error go
  std::string label;    // e.g. "ws"
};

// Starts a peer and the bridge connected to it; returns once the bridge has said hello.
errs::Result<std::unique_ptr<Subject>> StartBridge(const BridgeSetup& setup);

// Waits until the session has shown output and then stayed quiet for `quiet`; false when the
// limit passed first.
bool WaitSettled(const Subject& s, const std::string& name, std::chrono::milliseconds quiet,
                 std::chrono::milliseconds limit);

}  // namespace bench
