/*
 * Passes messages from TryPush to one thread through a bounded queue. mu_ guards the queue and
 * both flags but is released while handle_ runs, so pushes continue during a slow handler.
 */
#include "relay/handler_worker.hpp"

namespace relay {

// thread_ is declared last, so the other members exist before loop() starts using them.
HandlerWorker::HandlerWorker(std::function<void(const protocol::Message&)> handle, Bell& room,
                             Bell& idle)
    : handle_(std::move(handle)), room_(room), idle_(idle), thread_([this] { loop(); }) {}

HandlerWorker::~HandlerWorker() {
  Stop();
}

void HandlerWorker::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool HandlerWorker::TryPush(protocol::Message msg) {
  {
    std::lock_guard lock(mu_);
    if (q_.size() >= capacity) return false;
    q_.push_back(std::move(msg));
  }
  cv_.notify_one();
  return true;
}

bool HandlerWorker::HasRoom() const {
  std::lock_guard lock(mu_);
  return q_.size() < capacity;
}

bool HandlerWorker::Idle() const {
  std::lock_guard lock(mu_);
  return q_.empty() && !busy_;
}

void HandlerWorker::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !q_.empty(); });
    if (stopping_) return;
    // Read before the pop: going from 32 to 31 rings room_, from 31 to 30 does not.
    bool wasFull = q_.size() >= capacity;
    protocol::Message msg = std::move(q_.front());
    q_.pop_front();
    // Set under the same lock as the pop, so Idle() stays false while the last message is being
    // handled.
    busy_ = true;
    lock.unlock();
    if (wasFull) room_.Ring();
    handle_(msg);
    lock.lock();
    busy_ = false;
    if (q_.empty()) idle_.Ring();
  }
}

}  // namespace relay
