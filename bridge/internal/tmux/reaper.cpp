// One background thread, started on first use, that waits for ended children by their pids.
#include "tmux/reaper.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tmux {
namespace {

class Reaper {
 public:
  Reaper() : thread_([this] { run(); }) {}

  // Reaps what is still queued (every child in it has been told to end), then stops.
  ~Reaper() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  void Add(pid_t pid) {
    {
      std::lock_guard lock(mu_);
      pending_.push_back(pid);
    }
    wake_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      pid_t pid;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        if (pending_.empty()) return;
        pid = pending_.front();
        pending_.pop_front();
      }
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<pid_t> pending_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once everything it uses exists
};

}  // namespace

void ReapInBackground(pid_t pid) {
  if (pid <= 0) return;
  static Reaper reaper;
  reaper.Add(pid);
}

}  // namespace tmux
