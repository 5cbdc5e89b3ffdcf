// The scene every measurement plays on: a private tmux server (its own TMUX_TMPDIR, TMUX unset,
// no configuration file, status line off so only the programs draw), the helper scripts the
// sessions run, and a folder for logs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "errs/errs.hpp"
#include "support/tmux/private_tmux.hpp"

namespace bench {

// The end markers the generator draws: first once after its data, then again and again, so a
// lost first drawing still ends the wait (and shows that output was lost).
inline constexpr std::string_view kEndMarker = "=#=VB-END-1=#=";
inline constexpr std::string_view kEndMarkerAgain = "=#=VB-END-2=#=";

// CPUs to pin the measured processes to (pin.hpp); -1: none.
struct Pins {
  int bridge = -1;
  int tmuxServer = -1;
  int tmuxClients = -1;
};

class Stage {
 public:
  Stage() = default;  // throws std::system_error when no temporary folder can be made
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  // Starts the server and writes the scripts.
  errs::Error Open();

  const std::string& Dir() const { return tmux_.Dir(); }

  // A detached 120-by-30 session "tmb-" + name running command (through /bin/sh).
  errs::Error NewSession(const std::string& name, const std::string& command) const;
  void KillSession(const std::string& name) const;

  std::optional<pid_t> ServerPid() const;

  void SetCpuPins(Pins pins) { pins_ = pins; }
  const Pins& CpuPins() const { return pins_; }

  // Waits for one keystroke (not echoed), writes `bytes` bytes of printable lines, then the end
  // markers; stays running.
  std::string GeneratorCommand(std::uint64_t bytes) const;
  // The same start and end, with `lines` lines between, about 5 ms apart.
  std::string PacedCommand(int lines) const;
  // Raw mode without echo, then cat: every keystroke comes back once, as itself.
  std::string EchoCommand() const;
  // Does nothing and draws nothing until killed.
  std::string IdleCommand() const;

 private:
  support::PrivateTmux tmux_;
  std::string generator_;
  std::string paced_;
  Pins pins_;
};

}  // namespace bench
