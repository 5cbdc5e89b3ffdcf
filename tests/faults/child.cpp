// Child programs for the fault tests, fed through a pipe and read on threads.
#include "child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "support/process/spawn.hpp"

namespace faults {

// Runs a program behind three pipes and collects its output on two threads, one for each output
// stream. Each thread runs read, which cuts the bytes into stamped lines in its Reader under mu
// and notifies cv, where WaitLineIf waits. Signal, Wait and Running share pid_, reaped_ and
// status_ without a lock, so they belong on one thread. The destructor ends the process first and
// then joins the threads.
struct Child::Reader {
  int fd = -1;
  std::atomic<bool> stop = false;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<Line> lines;
  std::string partial;  // a line not yet ended
  std::thread thread;
};

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    : out_(std::make_unique<Reader>()), err_(std::make_unique<Reader>()) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's pipe ends out of spawned programs; a child that inherited
  // in[1] would never see the end of its own input.
  if (pipe2(in, O_CLOEXEC) != 0) {
    startError_ = std::strerror(errno);
    return;
  }
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    startError_ = std::strerror(errno);
    return;  // the few descriptors of a failed test are not worth the bookkeeping
  }

  support::SpawnOptions options;
  options.in = support::Stdio::Fd(in[0]);
  options.out = support::Stdio::Fd(out[1]);
  options.err = support::Stdio::Fd(err[1]);
  auto pid = support::Spawn(argv, env, options);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (!pid) {
    startError_ = pid.error().Text();
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return;
  }
  // Set only after a successful spawn, so after a failed start Signal, Wait and Running return at
  // once.
  pid_ = *pid;
  inFd_ = in[1];
  out_->fd = out[0];
  err_->fd = err[0];
  // The descriptors are stored before the threads start, because read uses fd without taking the
  // lock.
  out_->thread = std::thread([this] { read(*out_); });
  err_->thread = std::thread([this] { read(*err_); });
}

Child::~Child() {
  closeFd(inFd_);
  // Once reaped, the pid may belong to another process, so it must not be killed again.
  if (pid_ > 0 && !reaped_) {
    if (auto status = support::KillAndReap(pid_)) status_ = *status;
    reaped_ = true;
  }
  stopReaders();
}

void Child::stopReaders() {
  // A grandchild may still hold a pipe open; the readers poll, so they notice the stop flag.
  for (Reader* r : {out_.get(), err_.get()}) {
    r->stop = true;
    if (r->thread.joinable()) r->thread.join();
    // Closed only after the join, or the reader could poll a descriptor number that has been
    // reused.
    closeFd(r->fd);
  }
}

void Child::read(Reader& r) {
  char buf[8192];
  while (!r.stop) {
    pollfd p{r.fd, POLLIN, 0};
    // The 100 ms limit bounds how long a silent stream can delay noticing stop.
    int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t n = ::read(r.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    auto now = Clock::now();
    {
      std::lock_guard lock(r.mu);
      r.partial.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      // One read may hold several lines or part of one: "ab\ncd" and then "e\n" give "ab" and
      // "cde", the second stamped when its end arrived.
      while ((nl = r.partial.find('\n')) != std::string::npos) {
        r.lines.push_back(Line{r.partial.substr(0, nl), now});
        r.partial.erase(0, nl + 1);
      }
    }
    r.cv.notify_all();
  }
  std::lock_guard lock(r.mu);
  // Output that ends without a line feed still becomes a line, so waiters can match it.
  if (!r.partial.empty()) r.lines.push_back(Line{std::move(r.partial), Clock::now()});
  r.partial.clear();
  r.cv.notify_all();
}

Child::Reader& Child::reader(Stream s) const {
  return s == Stream::Out ? *out_ : *err_;
}

bool Child::Write(std::string_view text) {
  while (inFd_ >= 0 && !text.empty()) {
    ssize_t n = ::write(inFd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Closing here makes later writes return false too.
      closeFd(inFd_);
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return inFd_ >= 0;
}

void Child::CloseStdin() {
  closeFd(inFd_);
}

std::optional<std::size_t> Child::WaitLine(Stream s, std::string_view text, std::size_t from,
                                           std::chrono::milliseconds timeout) {
  return WaitLineIf(
      s, [&](const Line& l) { return l.text.find(text) != std::string::npos; }, from, timeout);
}

std::optional<std::size_t> Child::WaitLineIf(Stream s,
                                             const std::function<bool(const Line&)>& match,
                                             std::size_t from, std::chrono::milliseconds timeout) {
  Reader& r = reader(s);
  std::unique_lock lock(r.mu);
  std::optional<std::size_t> found;
  // Kept outside the predicate so that each wake-up tests only new lines. match runs with mu held,
  // so it must not call Lines or Text for the same stream.
  std::size_t next = from;
  r.cv.wait_for(lock, timeout, [&] {
    for (; next < r.lines.size(); ++next) {
      if (match(r.lines[next])) {
        found = next;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<Line> Child::Lines(Stream s) const {
  Reader& r = reader(s);
  std::lock_guard lock(r.mu);
  return r.lines;
}

std::size_t Child::LineCount(Stream s) const {
  Reader& r = reader(s);
  std::lock_guard lock(r.mu);
  return r.lines.size();
}

std::string Child::Text(Stream s) const {
  Reader& r = reader(s);
  std::lock_guard lock(r.mu);
  std::string all;
  for (const auto& l : r.lines) all += l.text + "\n";
  return all + r.partial;
}

bool Child::Signal(int sig) {
  if (pid_ <= 0 || reaped_) return false;
  return ::kill(pid_, sig) == 0;
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  while (!reaped_) {
    // Polled before the deadline check, so a zero time-out still looks once, which Running relies
    // on.
    pid_t got = ::waitpid(pid_, &status_, WNOHANG);
    if (got == pid_) {
      reaped_ = true;
      break;
    }
    if (got < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    ::usleep(10'000);
  }
  // The status is kept after reaping, so repeated calls return the same value, even when Running
  // did the reaping.
  return status_;
}

bool Child::Running() {
  if (pid_ <= 0 || reaped_) return false;
  return !Wait(std::chrono::milliseconds(0)).has_value();
}

}  // namespace faults
