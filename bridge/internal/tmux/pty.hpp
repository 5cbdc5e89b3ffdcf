// An attached terminal: a tmux client for one session, running in a pseudo-terminal whose master
// side the bridge holds. What the client draws is read from the master, what is written to it
// reaches the session as keystrokes, and its window size is the client's.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "errs/errs.hpp"
#include "sys/unique_fd.hpp"
#include "tmux/child.hpp"
#include "tmux/shared_fd.hpp"

namespace tmux {

class PTY {
 public:
  // Takes over an open master side and the client process running on its slave side.
  PTY(sys::UniqueFd master, Child client) noexcept;
  // Closes the terminal if that has not happened yet.
  ~PTY();
  PTY(const PTY&) = delete;
  PTY& operator=(const PTY&) = delete;

  // Reads what the client drew: n > 0 bytes, or an error. Blocks until something arrives; fails
  // with "read /dev/ptmx: Input/output error" once the client and the tmux server have let go
  // of the terminal, with "EOF" at end of file, and at once, without touching any descriptor,
  // with "read /dev/ptmx: file already closed" after Close. Meant for one reading thread; it
  // takes no part in the lock of Write, Resize and Close, and may run while they do. buf must
  // not be empty. Not for a terminal lent to an event-loop reader (LeaseMaster), which makes it
  // non-blocking.
  errs::Result<size_t> Read(std::span<char> buf);

  // Lends the master side to a reader that waits on an event loop instead of in Read: the
  // descriptor stays open, Close notwithstanding, until the lease ends, and is closed by
  // whichever of the two comes last. Such a reader makes the terminal non-blocking, which Write
  // copes with and Read does not. After Close: "read /dev/ptmx: file already closed".
  errs::Result<FdLease> LeaseMaster();

  // Writes all of data to the terminal, as keystrokes for the client; the number of bytes, or
  // the error. Waits while the terminal's input is full, also when the master is non-blocking;
  // a terminal whose client is gone fails with "write /dev/ptmx: Input/output error". After
  // Close: "io: read/write on closed pipe".
  errs::Result<size_t> Write(std::string_view data);

  // Sets the window size to rows by cols; only the low 16 bits of each count, as the kernel
  // keeps them. After Close: nothing happens and no error.
  errs::Error Resize(int64_t cols, int64_t rows);

  // Detaches the client (writes Ctrl-B d), closes the master side as soon as no Read uses it,
  // and kills the client process (SIGKILL, the process only), which is reaped in the
  // background. Never waits, never fails, and does nothing the second time. The tmux session
  // itself stays.
  errs::Error Close();

  // The client's process id, kept after Close (the process may be gone by then).
  pid_t ClientPid() const noexcept { return clientPid_; }

 private:
  std::mutex mu_;  // serialises Write, Resize and Close; guards closed_
  bool closed_ = false;
  const std::shared_ptr<SharedFd> master_;
  Child client_;
  const pid_t clientPid_;
};

// Starts "tmux attach-session" for the session named by target ("tmb-" + bare name) in a new
// pseudo-terminal of cols by rows. The client starts even for a session that does not exist; it
// then ends at once and reads fail. Fails with "failed to start PTY: ...".
errs::Result<std::shared_ptr<PTY>> AttachPTY(std::string target, int64_t cols, int64_t rows);

}  // namespace tmux
