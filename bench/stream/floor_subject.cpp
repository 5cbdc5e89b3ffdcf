// The floor: tmux clients in pseudo-terminals, each read by a thread of this process with
// 4,096-byte reads and nothing else, which is the least any remote bridge has to do. Its
// reference variant also sends every chunk as it is over a loopback TCP connection: the least a
// bridge that puts the output on a network has to do.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "loopback_sink.hpp"
#include "proc.hpp"
#include "subject.hpp"
#include "tmux/pty.hpp"

namespace bench {
namespace {

constexpr std::size_t kReadSize = 4096;

// One attached client and the thread that reads it.
class Terminal {
 public:
  // With a sink, every chunk read is also sent to it.
  Terminal(std::unique_ptr<tmux::PTY> pty, std::unique_ptr<LoopbackSink> sink)
      : pty_(std::move(pty)), readFd_(::dup(pty_->MasterFd())), sink_(std::move(sink)) {
    // Plain blocking reads on a descriptor of the reader's own, as the least a reader does.
    ::fcntl(readFd_.get(), F_SETFL, ::fcntl(readFd_.get(), F_GETFL) & ~O_NONBLOCK);
    reader_ = std::thread([this] { Read(); });
  }
  ~Terminal() {
    // Killing the client ends the blocked read.
    pty_->Close();
    reader_.join();
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void SetHandler(Subject::Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  Clock::time_point Type(std::string_view keys) {
    const auto at = Clock::now();
    (void)pty_->Write(keys);
    return at;
  }
  std::uint64_t Chunks() const {
    std::lock_guard lock(mu_);
    return chunks_;
  }
  Clock::time_point Last() const {
    std::lock_guard lock(mu_);
    return last_;
  }
  // The reading thread's CPU time; nothing once it has ended.
  std::optional<std::uint64_t> CpuNanos() const {
    const pid_t tid = tid_.load();
    if (tid <= 0) return std::nullopt;
    auto text = ReadSmallFile("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    if (!text) return std::nullopt;
    return SchedstatNanos(*text);
  }

 private:
  void Read() {
    tid_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    std::array<char, kReadSize> buf;
    for (;;) {
      const ssize_t got = ::read(readFd_.get(), buf.data(), buf.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      const auto n = static_cast<std::size_t>(got);
      if (sink_) send(std::string_view(buf.data(), n));
      const Chunk chunk{std::string_view(buf.data(), n), n, Clock::now()};
      std::lock_guard lock(mu_);
      ++chunks_;
      last_ = chunk.at;
      if (handler_) handler_(chunk);
    }
  }

  void send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(sink_->Fd(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::unique_ptr<tmux::PTY> pty_;
  sys::UniqueFd readFd_;
  std::unique_ptr<LoopbackSink> sink_;
  mutable std::mutex mu_;  // guards what follows; held while the handler runs
  Subject::Handler handler_;
  std::uint64_t chunks_ = 0;
  Clock::time_point last_;
  std::atomic<pid_t> tid_{0};  // the reading thread, once it runs
  std::thread reader_;         // last: starts when everything else is ready
};

class Floor final : public Subject {
 public:
  explicit Floor(bool send) : send_(send) {}
  ~Floor() override {
    std::lock_guard lock(mu_);
    terminals_.clear();
  }

  std::string Name() const override { return send_ ? "floor+send" : "floor"; }

  errs::Error Attach(const std::string& name) override {
    std::unique_ptr<LoopbackSink> sink;
    if (send_) {
      auto opened = LoopbackSink::Open();
      if (!opened) return opened.error();
      sink = std::move(*opened);
    }
    auto pty = tmux::AttachPTY("tmb-" + name, 120, 30);
    if (!pty) return pty.error();
    std::lock_guard lock(mu_);
    terminals_[name] = std::make_unique<Terminal>(std::move(*pty), std::move(sink));
    return {};
  }

  bool SetHandler(const std::string& name, Handler handler) override {
    Terminal* t = find(name);
    if (t == nullptr) return false;
    t->SetHandler(std::move(handler));
    return true;
  }

  std::optional<Clock::time_point> Type(const std::string& name, std::string keys) override {
    Terminal* t = find(name);
    if (t == nullptr) return std::nullopt;
    return t->Type(keys);
  }

  Clock::time_point TypeFromHandler(const std::string& name, std::string keys) override {
    Terminal* t = find(name);
    return t == nullptr ? Clock::now() : t->Type(keys);
  }

  std::uint64_t Chunks(const std::string& name) const override {
    const Terminal* t = find(name);
    return t == nullptr ? 0 : t->Chunks();
  }

  Clock::time_point LastChunk(const std::string& name) const override {
    const Terminal* t = find(name);
    return t == nullptr ? Clock::time_point() : t->Last();
  }

  std::optional<pid_t> MeasuredPid() const override { return std::nullopt; }

  std::optional<std::uint64_t> CpuNanos() const override {
    std::lock_guard lock(mu_);
    std::uint64_t sum = 0;
    for (const auto& [name, t] : terminals_) sum += t->CpuNanos().value_or(0);
    return sum;
  }

 private:
  Terminal* find(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = terminals_.find(name);
    return it == terminals_.end() ? nullptr : it->second.get();
  }

  const bool send_;
  mutable std::mutex mu_;  // guards the table; terminals are never removed before the end
  std::map<std::string, std::unique_ptr<Terminal>> terminals_;
};

}  // namespace

std::unique_ptr<Subject> MakeFloor() {
  return std::make_unique<Floor>(false);
}

std::unique_ptr<Subject> MakeFloorWithSend() {
  return std::make_unique<Floor>(true);
}

}  // namespace bench
