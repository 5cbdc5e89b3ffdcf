// Placeholder until the connection loop lands: waits until Close.
#include "relay/client.hpp"

#include <condition_variable>
#include <mutex>

namespace relay {
namespace {

class StubClient final : public Client {
 public:
  void ConnectAndRun() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Client> NewClient(config::Config, tmux::Manager, Timings) {
  return std::make_unique<StubClient>();
}

}  // namespace relay
