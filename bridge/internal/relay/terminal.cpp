// Reading, writing and reaping an attached terminal on an event loop.
#include "relay/terminal.hpp"

#include <boost/asio/post.hpp>

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "errs/errno_error.hpp"
#include "logging/logging.hpp"
#include "logging/peer_text.hpp"

namespace relay {
namespace asio = boost::asio;
using clock = std::chrono::steady_clock;

namespace {

// Whole seconds, rounded towards zero: 10'000 ms gives "10s", 1500 ms gives "1s" and 999 ms gives
// "0s".
std::string seconds(std::chrono::milliseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return std::to_string(s) + "s";
}

}  // namespace

Terminal::Terminal(const asio::any_io_executor& ex, std::string name,
                   std::unique_ptr<tmux::PTY> pty, Limits limits, OutputFn output, EndFn end)
    : name_(std::move(name)),
      pty_(std::move(pty)),
      clientPid_(pty_->ClientPid()),
      tty_(pty_->TTY()),
      limits_(limits),
      master_(ex),
      pidfd_(ex),
      stall_(ex),
      gather_(ex),
      output_(std::move(output)),
      end_(std::move(end)) {}

Terminal::~Terminal() {
  // The descriptors belong to the PTY, which closes them.
  if (master_.is_open()) (void)master_.release();
  // Without the release, the stream_descriptor's destructor would close a descriptor that the PTY
  // closes too. Each pending wait holds a shared_ptr to the terminal, so none is under way by now.
  if (pidfd_.is_open()) (void)pidfd_.release();
}

errs::Result<std::shared_ptr<Terminal>> Terminal::Open(const asio::any_io_executor& ex,
                                                       std::string name,
                                                       std::unique_ptr<tmux::PTY> pty,
                                                       Limits limits, OutputFn output, EndFn end) {
  // Both descriptors are fetched before `pty` is moved into the terminal, after which the local
  // pointer is null.
  const int master = pty->MasterFd();
  const int pidfd = pty->ClientPidFd();
  std::shared_ptr<Terminal> t(
      new Terminal(ex, std::move(name), std::move(pty), limits, std::move(output), std::move(end)));
  boost::system::error_code ec;
  if (master < 0) return errs::Error::New("read /dev/ptmx: file already closed");
  t->master_.assign(master, ec);
  if (ec) return errs::Error::FromCode(ec, "read /dev/ptmx: " + ec.message());
  if (pidfd >= 0) {
    t->pidfd_.assign(pidfd, ec);
    if (ec) return errs::Error::FromCode(ec, "pidfd: " + ec.message());
    // This uses shared_from_this, so it can run only once a shared_ptr owns the terminal, not in
    // the constructor. With a negative pidfd there is no such watch, and the client's end shows up
    // only through reading. A failed Open never calls the end callback.
    t->waitForClientEnd();
  }
  return t;
}

void Terminal::StartReading() {
  started_ = true;
  readNext();
}

// A read already under way is not cancelled; pass keeps its bytes in `buf_` until the reading
// resumes.
void Terminal::PauseReading() {
  paused_ = true;
}

void Terminal::ResumeReading() {
  paused_ = false;
  if (started_) readNext();
}

// Reads at once, unless a wait or a read is already under way: whether the master holds
// anything now is not known (the reading starts, resumes, or a readiness came while paused).
void Terminal::readNext() {
  if (ended_ || paused_ || reading_) return;
  readNow();
}

void Terminal::waitReadable() {
  if (!watch()) return;
  reading_ = true;
  master_.async_wait(asio::posix::descriptor_base::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& ec) {
                       self->reading_ = false;
                       if (ec || self->ended_) return;  // cancelled by the end
                       if (!self->paused_) self->readNow();
                     });
}

void Terminal::readAgainSoon() {
  reading_ = true;
  asio::post(master_.get_executor(), [self = shared_from_this()] {
    self->reading_ = false;
    if (!self->ended_ && !self->paused_) self->readNow();
  });
}

// One read per readiness: a read that returned less than the buffer holds emptied the master,
// so whatever the client draws next raises a new readiness, and the next read waits for it. No
// read then finds nothing (with a read as soon as the last one ended, as Asio's read loop does,
// 40-47% of them did), and what the client draws meanwhile gathers in the terminal for the next
// read. The wait is armed in the same handler as the read, before the loop can take the
// descriptor's next readiness. A read that filled the buffer may have left bytes that no
// readiness will announce: the next one comes after a turn of the loop. Output that streams and
// that nobody is waiting for (no keystroke or resize came lately) gathers for a moment before the
// next read; output that comes now and then (a log being followed) is read as it comes, one
// wake-up each.
void Terminal::readNow() {
  ssize_t n;
  do {
    n = ::read(pty_->MasterFd(), buf_.data(), buf_.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return waitReadable();
  if (n < 0) return finish(errs::ErrnoError("read /dev/ptmx", errno));
  if (n == 0) return finish(errs::Error::New("EOF"));
  const auto now = clock::now();
  const bool streaming = now - lastOutput_ < 2 * limits_.outputGather;
  lastOutput_ = now;
  // May pause the reading, or end it.
  output_(std::string_view(buf_.data(), static_cast<std::size_t>(n)),
          std::exchange(prompted_, false));
  if (ended_ || paused_) return;
  if (static_cast<std::size_t>(n) == buf_.size()) return readAgainSoon();
  // Not while keystrokes wait for the terminal to take them: that wait needs the descriptor. Nor
  // soon after keystrokes or a resize: tmux may draw their answer in several writes, and the
  // user waits for the last one.
  if (streaming && limits_.outputGather.count() > 0 && !prompted_ && !writing_ &&
      now - promptedAt_ > limits_.promptWindow) {
    return gather();
  }
  waitReadable();
}

// While output gathers the loop stops watching the descriptor: the tmux client writes what it
// draws in many small pieces, and each would wake the loop for nothing. The read after it comes
// without the descriptor: while output streams it finds some, and the next gathering follows
// with no change to what the loop watches; only a read that finds nothing watches it again.
void Terminal::gather() {
  reading_ = true;
  gathering_ = true;
  if (master_.is_open()) (void)master_.release();
  gather_.expires_after(limits_.outputGather);
  gather_.async_wait([self = shared_from_this()](const boost::system::error_code&) {
    // Over, or cut short by keystrokes or a resize (which watch the descriptor again).
    self->gathering_ = false;
    if (self->ended_) return;
    self->reading_ = false;
    if (!self->paused_) self->readNow();
  });
}

// The loop watches the descriptor again, if it did not.
bool Terminal::watch() {
  if (master_.is_open() || ended_) return !ended_;
  boost::system::error_code ec;
  master_.assign(pty_->MasterFd(), ec);
  if (!ec) return true;
  finish(errs::Error::FromCode(ec, "read /dev/ptmx: " + ec.message()));
  return false;
}

// Keystrokes and resizes want their output at once: a gathering ends, and the read comes now.
// The descriptor is watched, for the keystrokes' wait to be taken.
bool Terminal::promptNow() {
  prompted_ = true;
  promptedAt_ = clock::now();
  if (gathering_) gather_.cancel();
  return watch();
}

errs::Error Terminal::Input(std::string_view data) {
  if (ended_ || !promptNow()) return errs::Error::New("io: read/write on closed pipe");
  const bool waiting = backlog_.size() > backlogStart_;
  if (!waiting) {
    auto n = pty_->Write(data);
    if (!n) return n.error();
    data.remove_prefix(*n);
    if (data.empty()) return {};
    // The stall clock starts when input first has to wait.
    lastTaken_ = clock::now();
  }
  if (backlog_.size() - backlogStart_ + data.size() > limits_.inputBacklog) {
    logging::Log("Closing the terminal of " + logging::PeerText(name_) +
                 ": it is not taking input (backlog of " + std::to_string(limits_.inputBacklog) +
                 " bytes full)");
    Close();
    return errs::Error::New("input backlog full");
  }
  backlog_.append(data);
  if (!writing_) {
    writing_ = true;
    master_.async_wait(
        asio::posix::descriptor_base::wait_write,
        [self = shared_from_this()](const boost::system::error_code& ec) { self->onWritable(ec); });
  }
  if (!waiting) armStallTimer();
  return {};
}

void Terminal::onWritable(const boost::system::error_code& ec) {
  writing_ = false;
  if (ec || ended_) return;
  std::string_view waiting(backlog_);
  waiting.remove_prefix(backlogStart_);
  auto n = pty_->Write(waiting);
  if (!n) {
    logging::Log("Failed to write to PTY " + logging::PeerText(name_) + ": " +
                 logging::PeerText(n.error().Text()));
    // The waiting keystrokes are dropped, but the terminal is not ended here: reading goes on.
    backlog_.clear();
    backlogStart_ = 0;
    return;
  }
  // Only progress restarts the stall clock; a write that takes nothing leaves it running.
  if (*n > 0) lastTaken_ = clock::now();
  backlogStart_ += *n;
  if (backlogStart_ == backlog_.size()) {
    backlog_.clear();
    backlogStart_ = 0;
    stall_.cancel();
    return;
  }
  // Taken bytes are dropped from the front once they are the larger part.
  if (backlogStart_ > backlog_.size() / 2) {
    // Erasing only past the halfway mark means each erase moves fewer bytes than it drops. With 60
    // of 100 bytes taken, 40 are moved to the front; with 50 taken, only the offset advances.
    backlog_.erase(0, backlogStart_);
    backlogStart_ = 0;
  }
  writing_ = true;
  master_.async_wait(
      asio::posix::descriptor_base::wait_write,
      [self = shared_from_this()](const boost::system::error_code& e) { self->onWritable(e); });
}

void Terminal::armStallTimer() {
  // Setting the expiry also cancels an earlier wait on this timer, whose handler then gets an
  // error and returns.
  stall_.expires_at(lastTaken_ + limits_.inputStall);
  stall_.async_wait(
      [self = shared_from_this()](const boost::system::error_code& ec) { self->onStallTimer(ec); });
}

void Terminal::onStallTimer(const boost::system::error_code& ec) {
  if (ec || ended_ || backlog_.size() == backlogStart_) return;
  // Writes move `lastTaken_` without touching the timer, so it may fire early. With a 10 s limit
  // and bytes last taken at 7 s, the timer set for 10 s fires, finds the deadline is now 17 s and
  // waits again.
  if (clock::now() < lastTaken_ + limits_.inputStall) return armStallTimer();
  logging::Log("Closing the terminal of " + logging::PeerText(name_) + ": it took no input for " +
               seconds(limits_.inputStall));
  Close();
}

// finish does not stop this wait, so a closed terminal stays in memory until its client has been
// reaped; the ResumeReading after that then does nothing.
void Terminal::waitForClientEnd() {
  pidfd_.async_wait(asio::posix::descriptor_base::wait_read,
                    [self = shared_from_this()](const boost::system::error_code& ec) {
                      if (ec) return;
                      if (!self->pty_->Reap()) return self->waitForClientEnd();
                      (void)self->pidfd_.release();
                      // What the client drew last is still in the terminal: it is read to the
                      // end even when flow control paused the reading, a few kilobytes at most.
                      self->ResumeReading();
                    });
}

errs::Error Terminal::Resize(int64_t cols, int64_t rows) {
  if (ended_ || !promptNow()) return {};
  return pty_->Resize(cols, rows);
}

void Terminal::Close() {
  finish({});
}

void Terminal::finish(const errs::Error& err) {
  if (ended_) return;
  ended_ = true;
  stall_.cancel();
  gather_.cancel();
  // Cancels the waits under way; the descriptor is the PTY's to close.
  if (master_.is_open()) (void)master_.release();
  pty_->Close();
  backlog_.clear();
  backlogStart_ = 0;
  output_ = nullptr;
  EndFn end = std::move(end_);
  end_ = nullptr;
  if (end) end(err);
}

}  // namespace relay
