// The bridge's one connection to the relay: dial, hello, serve, tear down, pause, again.
#pragma once

#include <chrono>
#include <memory>

#include "config/config.hpp"
#include "tmux/manager.hpp"

namespace relay {

// Every timer of the connection; the defaults are the ones the bridge runs with.
struct Timings {
  std::chrono::milliseconds writeWait{std::chrono::seconds(10)};    // deadline per write
  std::chrono::milliseconds pongWait{std::chrono::seconds(60)};     // read deadline, pong silence
  std::chrono::milliseconds pingPeriod{std::chrono::seconds(30)};   // interval between pings
  std::chrono::milliseconds healthCheck{std::chrono::seconds(10)};  // how often lastPong is checked
  std::chrono::milliseconds retryDelay{std::chrono::seconds(5)};    // pause before every new dial
  std::chrono::milliseconds dialTimeout{std::chrono::seconds(45)};  // connect, proxy, TLS, upgrade
  std::chrono::milliseconds sessionWatch{std::chrono::seconds(1)};  // how often tmux is listed
};

class Client {
 public:
  virtual ~Client() = default;

  // Runs the connect-and-serve loop on the calling thread until the bridge is told to stop.
  virtual void ConnectAndRun() = 0;

  // Stops the bridge for good; safe from any thread, any number of times.
  virtual void Close() = 0;
};

std::unique_ptr<Client> NewClient(config::Config cfg, tmux::Manager tmux, Timings timings = {});

}  // namespace relay
