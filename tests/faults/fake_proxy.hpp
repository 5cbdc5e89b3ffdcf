// A proxy that is no proxy: it listens on 127.0.0.1, answers every connection with the same
// bytes whatever was asked, and remembers everything it was sent. One connection at a time, on a
// thread of its own; every wait is bounded.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "errs/errs.hpp"

namespace faults {

class FakeProxy {
 public:
  explicit FakeProxy(std::string reply) : reply_(std::move(reply)) {}
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  errs::Error Start();
  uint16_t Port() const { return port_; }

  // Everything every connection sent, in order.
  std::string Received() const;
  int Connections() const;

 private:
  void serve();
  void answer(int fd);

  const std::string reply_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  mutable std::mutex mu_;
  std::string received_;
  int connections_ = 0;
};

}  // namespace faults
