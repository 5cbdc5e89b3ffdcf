// A place among the relay's open connections, held from accept to close, so that the listener
// can refuse connections beyond its limit instead of running out of memory.
#pragma once

#include <cstddef>
#include <memory>

namespace conns {

class Slot {
 public:
  Slot() = default;
  explicit Slot(std::shared_ptr<std::size_t> count) : count_(std::move(count)) { ++*count_; }
  Slot(Slot&& other) noexcept = default;
  Slot& operator=(Slot&& other) noexcept {
    release();
    count_ = std::move(other.count_);
    return *this;
  }
  ~Slot() { release(); }

 private:
  void release() noexcept {
    if (count_) --*count_;
    count_.reset();
  }
  std::shared_ptr<std::size_t> count_;
};

}  // namespace conns
