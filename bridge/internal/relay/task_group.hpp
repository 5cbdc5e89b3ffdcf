// Threads that end by themselves (the terminals' output readers), joined once they have ended and
// at the latest when the group goes away.
#pragma once

#include <algorithm>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace relay {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { JoinAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Spawn(std::function<void()> task) {
    joinFinished();
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, task = std::move(task)] {
      task();
      std::lock_guard done(mu_);
      finished_.push_back(std::this_thread::get_id());
    });
  }

  // Waits for every task; the caller must have made them end.
  void JoinAll() {
    std::list<std::thread> all;
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
      finished_.clear();
    }
    for (auto& t : all) t.join();
  }

 private:
  // Joins the threads whose task is over, so that a long life does not pile them up.
  void joinFinished() {
    std::list<std::thread> over;
    {
      std::lock_guard lock(mu_);
      for (auto it = threads_.begin(); it != threads_.end();) {
        auto f = std::find(finished_.begin(), finished_.end(), it->get_id());
        if (f == finished_.end()) {
          ++it;
          continue;
        }
        finished_.erase(f);
        over.splice(over.end(), threads_, it++);
      }
    }
    for (auto& t : over) t.join();
  }

  std::mutex mu_;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> finished_;
};

}  // namespace relay
