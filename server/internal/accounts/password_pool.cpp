#include "accounts/password_pool.hpp"

namespace accounts {

PasswordPool::PasswordPool(boost::asio::any_io_executor network)
    : network_(std::move(network)), pool_(kThreads) {}

PasswordPool::~PasswordPool() {
  pool_.stop();
  pool_.join();
}

std::optional<PasswordPool::Key> PasswordPool::admit(double priority, Job job) {
  Key key{priority, arrivals_++};
  if (queue_.size() >= kMaxWaiting) {
    auto last = std::prev(queue_.end());
    if (!(key < last->first)) return std::nullopt;
    Job pushedOut = std::move(last->second);
    queue_.erase(last);
    pushedOut.refuse();
  }
  queue_.emplace(key, std::move(job));
  return key;
}

void PasswordPool::pump() {
  while (running_ < kThreads && !queue_.empty()) {
    auto first = queue_.begin();
    Job job = std::move(first->second);
    queue_.erase(first);
    ++running_;
    job.start();
  }
}

void PasswordPool::finished() {
  --running_;
  pump();
}

}  // namespace accounts
