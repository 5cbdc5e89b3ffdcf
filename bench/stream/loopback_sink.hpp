// A TCP connection on 127.0.0.1 whose far end is read and thrown away by a thread of its own:
// where the floor's reference subject sends what it reads, as a bridge sends to its relay.
#pragma once

#include <thread>

#include "errs/errs.hpp"
#include "sys/unique_fd.hpp"

namespace bench {

class LoopbackSink {
 public:
  // Connects; Fd() is the sending end.
  static errs::Result<std::unique_ptr<LoopbackSink>> Open();
  ~LoopbackSink();
  LoopbackSink(const LoopbackSink&) = delete;
  LoopbackSink& operator=(const LoopbackSink&) = delete;

  int Fd() const noexcept { return send_.get(); }

 private:
  LoopbackSink(sys::UniqueFd send, sys::UniqueFd receive);

  sys::UniqueFd send_;
  sys::UniqueFd receive_;
  std::thread drain_;
};

}  // namespace bench
