// What the connection's writer does next, decided without sockets or timers: health checks and
// pings when they are due, which come before queued messages so that a stream of output never
// holds them back, else the queued messages, else a wait until the next one is due.
#pragma once

#include <chrono>

namespace relay {

class WriterSchedule {
 public:
  using clock = std::chrono::steady_clock;

  enum class Action {
    CheckHealth,  // see whether the relay has answered a ping lately (Dead)
    Ping,         // send a ping
    Send,         // send what is queued
    Wait,         // nothing to do before `until`, or before a message is queued
  };
  struct Next {
    Action action;
    clock::time_point until;  // for Wait
  };

  WriterSchedule(std::chrono::milliseconds pingPeriod, std::chrono::milliseconds healthCheck,
                 std::chrono::milliseconds pongWait, clock::time_point start)
      : pingPeriod_(pingPeriod),
        healthCheck_(healthCheck),
        pongWait_(pongWait),
        nextPing_(start + pingPeriod),
        nextHealth_(start + healthCheck) {}

  // The next step at `now`; a check or a ping returned is counted as done.
  Next Decide(clock::time_point now, bool queued) {
    if (now >= nextHealth_) {
      nextHealth_ = now + healthCheck_;
      return {Action::CheckHealth, {}};
    }
    if (now >= nextPing_) {
      nextPing_ = now + pingPeriod_;
      return {Action::Ping, {}};
    }
    if (queued) return {Action::Send, {}};
    return {Action::Wait, nextDue()};
  }

  // Whether a relay whose last pong (or the connection's start) was at lastPong counts as gone.
  bool Dead(clock::time_point now, clock::time_point lastPong) const {
    return now - lastPong > pongWait_;
  }

  // When the next check or ping is due.
  clock::time_point nextDue() const { return std::min(nextPing_, nextHealth_); }

 private:
  std::chrono::milliseconds pingPeriod_;
  std::chrono::milliseconds healthCheck_;
  std::chrono::milliseconds pongWait_;
  clock::time_point nextPing_;
  clock::time_point nextHealth_;
};

}  // namespace relay
