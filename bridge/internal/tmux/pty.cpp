// The attached terminal: opening the pseudo-terminal, starting the tmux client on it, and the
// operations on its master side.
#include "tmux/pty.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <utility>

#include "errs/errno_error.hpp"
#include "sessions/session_name.hpp"
#include "tmux/client_env.hpp"
#include "tmux/commands.hpp"
#include "tmux/process.hpp"
#include "tmux/terminfo_dir.hpp"

namespace tmux {
namespace {

// tmux's default key sequence for detaching a client: Ctrl-B, then d.
constexpr char DetachKeys[] = {0x02, 0x64};

// The largest window tmux makes; a client terminal far larger stalls the whole tmux server
// while it draws (65535x65535 does for minutes).
constexpr uint16_t maxWindowDimension = 10000;

errs::Error setWindowSize(int fd, int64_t cols, int64_t rows) {
  winsize ws{};
  // The kernel keeps each count as an unsigned 16-bit number: the low 16 bits are what counts,
  // up to tmux's own maximum.
  ws.ws_row = std::min(static_cast<uint16_t>(rows), maxWindowDimension);
  ws.ws_col = std::min(static_cast<uint16_t>(cols), maxWindowDimension);
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return errs::ErrnoError("set window size", errno);
  return {};
}

// The master and the path of the slave side of a new pseudo-terminal pair.
struct Pair {
  sys::UniqueFd master;
  std::string slavePath;
};

errs::Result<Pair> openPair() {
  sys::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return errs::ErrnoError("open /dev/ptmx", errno);
  if (::grantpt(master.get()) != 0) return errs::ErrnoError("grantpt", errno);
  if (::unlockpt(master.get()) != 0) return errs::ErrnoError("unlockpt", errno);
  char name[64];
  if (int err = ::ptsname_r(master.get(), name, sizeof name); err != 0) {
    return errs::ErrnoError("ptsname", err);
  }
  return Pair{std::move(master), name};
}

}  // namespace

PTY::PTY(sys::UniqueFd master, Child client, std::string tty) noexcept
    : master_(std::move(master)),
      client_(std::move(client)),
      clientPid_(client_.Pid()),
      tty_(std::move(tty)) {
  if (int flags = ::fcntl(master_.get(), F_GETFL); flags >= 0) {
    ::fcntl(master_.get(), F_SETFL, flags | O_NONBLOCK);
  }
  // Opened while the client is still this process's unreaped child, so the number cannot have
  // passed to another process. Called directly: glibc 2.36's <sys/pidfd.h> declares pidfd_open
  // without C linkage.
  if (client_) pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, clientPid_, 0)));
}

PTY::~PTY() {
  Close();
  // Killed by Close: the wait is over in an instant.
  if (client_) client_.Wait();
}

errs::Result<size_t> PTY::Read(std::span<char> buf) {
  if (!master_) return errs::Error::New("read /dev/ptmx: file already closed");
  if (buf.empty()) return errs::Error::New("read /dev/ptmx: empty buffer");
  ssize_t n;
  do {
    n = ::read(master_.get(), buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n > 0) return static_cast<size_t>(n);
  if (n == 0) return errs::Error::New("EOF");
  return errs::ErrnoError("read /dev/ptmx", errno);
}

errs::Result<size_t> PTY::Write(std::string_view data) {
  if (!master_) return errs::Error::New("io: read/write on closed pipe");
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(master_.get(), data.data() + done, data.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) break;
    return errs::ErrnoError("write /dev/ptmx", errno);
  }
  return done;
}

errs::Error PTY::Resize(int64_t cols, int64_t rows) {
  if (!master_) return {};
  return setWindowSize(master_.get(), cols, rows);
}

errs::Error PTY::Close() {
  if (!master_) return {};
  // Non-blocking: with the client no longer reading, the keys are dropped, and the kill below
  // ends the client anyway.
  while (::write(master_.get(), DetachKeys, sizeof DetachKeys) < 0 && errno == EINTR) {
  }
  master_.reset();
  client_.Signal(SIGKILL);
  return {};
}

bool PTY::Reap() {
  return client_.TryWait();
}

errs::Result<std::unique_ptr<PTY>> AttachPTY(std::string target, int64_t cols, int64_t rows) {
  auto failed = [](const errs::Error& err) {
    return errs::Error::Wrap("failed to start PTY", err);
  };
  if (errs::Error err = CheckTarget(target)) return failed(err);

  auto pair = openPair();
  if (!pair) return failed(pair.error());
  // Held open until the client has opened the terminal itself, so the pair never stands without
  // a slave side; never given to the client (close-on-exec) nor made the bridge's terminal.
  sys::UniqueFd slave(::open(pair->slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return failed(errs::ErrnoError("open " + pair->slavePath, errno));
  // Before the start, so the client's first drawing already has the right size.
  if (errs::Error err = setWindowSize(pair->master.get(), cols, rows)) return failed(err);

  // posix_spawn rather than fork and exec: the bridge is multithreaded, and a forked child may
  // only make async-signal-safe calls until it execs. The runner starts the client in a session
  // of its own and opens the slave there as standard input, output and error, which makes it
  // the client's controlling terminal; without that the client would never learn of a resize.
  SpawnOptions options;
  options.terminal = pair->slavePath;
  options.environment = ClientEnvironment(CurrentEnvironment(), TerminfoDir());
  auto client = Spawn(commands::AttachSession(target), options);
  slave.reset();
  if (!client) return failed(client.error());
  return std::make_unique<PTY>(std::move(pair->master), std::move(client).value(),
                               std::move(pair->slavePath));
}

}  // namespace tmux
