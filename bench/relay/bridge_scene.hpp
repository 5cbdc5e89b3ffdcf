// The real bridge connected to the relay, on a private tmux server (no configuration file,
// status line off) with two sessions: "gen", which prints a known amount once it gets a
// keystroke, and "echo", a raw-mode cat; and one signed-in page that sees the bridge's machine.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "errs/errs.hpp"
#include "loop.hpp"
#include "page.hpp"
#include "relay_run.hpp"
#include "stream/program.hpp"
#include "stream/stage.hpp"

namespace relaybench {

inline constexpr std::string_view kGenSession = "gen";
inline constexpr std::string_view kEchoSession = "echo";

class BridgeScene {
 public:
  explicit BridgeScene(Loop& loop) : loop_(loop) {}  // throws std::system_error without a folder
  ~BridgeScene();
  BridgeScene(const BridgeScene&) = delete;
  BridgeScene& operator=(const BridgeScene&) = delete;

  // Starts tmux and its sessions (gen prints genBytes), the bridge (`program -server
  // ws://127.0.0.1:PORT connect TOKEN`, its log in logFile) and the page, with pages - 1 more
  // pages beside it (all of them asking for binary output if binary), and waits until the page
  // shows the machine online with both sessions. The pages dial pageRelay when given (another
  // node of a cluster), else the bridge's relay.
  errs::Error Open(const RelayRun& relay, const std::string& program, const std::string& token,
                   const std::string& cookie, std::uint64_t genBytes, const std::string& logFile,
                   int pages = 1, const RelayRun* pageRelay = nullptr, bool binary = false);

  // Opens the session on the other pages, then on the page, and waits until the page's screen
  // has been drawn and then stayed quiet for 300 ms. The page's handler is removed first.
  errs::Error View(std::string_view session);
  // Sets the page's handler, until the next View or the end of the scene.
  void Watch(Page::Handler handler);

  // Ends a tmux session (its view on the page ends with it).
  void KillSession(std::string_view session) { stage_.KillSession(std::string(session)); }

  Page& ThePage() { return *page_; }
  int Pages() const { return 1 + static_cast<int>(others_.size()); }
  const std::string& MachineId() const { return machineId_; }
  pid_t BridgePid() const { return bridge_.Pid(); }
  std::optional<pid_t> TmuxPid() const { return stage_.ServerPid(); }
  std::string BridgeLogTail() const;

 private:
  Loop& loop_;
  bench::Stage stage_;
  bench::Program bridge_;
  std::shared_ptr<Page> page_;                 // used and released on the loop
  std::vector<std::shared_ptr<Page>> others_;  // further viewers, which only read
  std::string machineId_;
  std::string logFile_;
};

}  // namespace relaybench
