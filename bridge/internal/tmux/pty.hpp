// An attached terminal: a tmux client for one session, running in a pseudo-terminal whose master
// side the bridge holds. What the client draws is read from the master, what is written to it
// reaches the session as keystrokes, and its window size is the client's.
//
// A PTY belongs to one thread or executor at a time and takes no lock. Its master side is
// non-blocking: reads and writes never wait, so a client that stops reading its terminal can
// never hold up the bridge; the owner waits for readiness on its own event loop (MasterFd), and
// learns of the client's end from ClientPidFd.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "errs/errs.hpp"
#include "sys/unique_fd.hpp"
#include "tmux/child.hpp"

namespace tmux {

class PTY {
 public:
  // Takes over an open master side, which it makes non-blocking, and the client process running
  // on its slave side.
  PTY(sys::UniqueFd master, Child client, std::string tty = {}) noexcept;
  // Closes the terminal if that has not happened yet, and reaps the killed client.
  ~PTY();
  PTY(const PTY&) = delete;
  PTY& operator=(const PTY&) = delete;

  // The master side, for waiting on its readiness; -1 after Close.
  int MasterFd() const noexcept { return master_.get(); }
  // A descriptor that becomes readable when the client process ends; -1 when the kernel has
  // none to give.
  int ClientPidFd() const noexcept { return pidfd_.get(); }
  pid_t ClientPid() const noexcept { return clientPid_; }
  // The slave side's path (/dev/pts/N), by which tmux names the client; empty if not known.
  const std::string& TTY() const noexcept { return tty_; }

  // Reads what the client drew: n > 0 bytes, or an error. Never waits: with nothing to read it
  // fails with "read /dev/ptmx: Resource temporarily unavailable". Fails with "read /dev/ptmx:
  // Input/output error" once the client and the tmux server have let go of the terminal, with
  // "EOF" at end of file, and with "read /dev/ptmx: file already closed" after Close.
  errs::Result<size_t> Read(std::span<char> buf);

  // Writes as much of data as the terminal takes now, as keystrokes for the client; the number
  // of bytes taken, 0 when its input is full. Fails with "write /dev/ptmx: ..." (a terminal
  // whose client is gone: "Input/output error"), and after Close with "io: read/write on closed
  // pipe".
  errs::Result<size_t> Write(std::string_view data);

  // Sets the window size to rows by cols; only the low 16 bits of each count, as the kernel
  // keeps them, and at most tmux's largest window. After Close: nothing happens and no error.
  errs::Error Resize(int64_t cols, int64_t rows);

  // Detaches the client (writes Ctrl-B d, unless its input is full), closes the master side and
  // kills the client process (SIGKILL, the process only). Never waits, never fails, and does
  // nothing the second time. The tmux session itself stays.
  errs::Error Close();

  // Collects the client's exit status once it has ended, without waiting; true when it has
  // been reaped (now or before). For when ClientPidFd becomes readable.
  bool Reap();

 private:
  sys::UniqueFd master_;
  Child client_;
  sys::UniqueFd pidfd_;
  const pid_t clientPid_;
  std::string tty_;
};

// Starts "tmux attach-session" for the session named by target ("tmb-" + bare name) in a new
// pseudo-terminal of cols by rows. The client starts even for a session that does not exist; it
// then ends at once and reads fail. Fails with "failed to start PTY: ...".
errs::Result<std::unique_ptr<PTY>> AttachPTY(std::string target, int64_t cols, int64_t rows);

}  // namespace tmux
