// The relay stand-in as a program of its own, for tests that need the relay's process to die for
// real (SIGKILL) and come back on the same port.
//
//   standin_relay [--port N]
//
// Standard output, one line per event, flushed at once:
//   listening PORT         the stand-in listens on 127.0.0.1:PORT
//   connected ID           connection ID was upgraded
//   message ID TEXT        connection ID sent the whole message TEXT (the bridge's JSON is one
//   line) ended ID               connection ID is over
// Standard input, one command per line:
//   send TEXT              sends TEXT as a text message on the newest connection
// End of standard input stops the stand-in, so it never outlives the test that drives it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/standin/relay.hpp"

namespace {

using namespace std::chrono_literals;

std::mutex outMu;

void emit(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Reports every message of one connection until it is over or the stand-in stops.
void watch(std::shared_ptr<standin::Conn> conn, int id, const std::atomic<bool>& stopping) {
  while (!stopping) {
    auto msg = conn->Receive(200ms);
    if (msg) {
      emit("message " + std::to_string(id) + " " + *msg);
      continue;
    }
    if (conn->WaitDisconnected(0ms)) break;
  }
  emit("ended " + std::to_string(id));
}

class Server {
 public:
  explicit Server(standin::Relay& relay) : relay_(relay), acceptor_([this] { acceptLoop(); }) {}

  ~Server() {
    stopping_ = true;
    acceptor_.join();
    for (auto& t : watchers_) t.join();
  }

  bool Send(std::string text) {
    std::shared_ptr<standin::Conn> conn;
    {
      std::lock_guard lock(mu_);
      conn = newest_;
    }
    return conn && conn->Send(std::move(text));
  }

 private:
  void acceptLoop() {
    int id = 0;
    while (!stopping_) {
      auto conn = relay_.Accept(200ms);
      if (!conn || !conn->Upgraded()) continue;
      ++id;
      {
        std::lock_guard lock(mu_);
        newest_ = conn;
      }
      emit("connected " + std::to_string(id));
      watchers_.emplace_back(watch, conn, id, std::cref(stopping_));
    }
  }

  standin::Relay& relay_;
  std::atomic<bool> stopping_ = false;
  std::mutex mu_;
  std::shared_ptr<standin::Conn> newest_;
  std::vector<std::thread> watchers_;  // acceptor thread only, until joined
  std::thread acceptor_;               // last: starts once everything above exists
};

}  // namespace

int main(int argc, char** argv) {
  standin::StartOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      options.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: standin_relay [--port N]\n");
      return 2;
    }
  }

  standin::Relay relay;
  if (auto err = relay.Start(options)) {
    std::fprintf(stderr, "standin_relay: %s\n", err.Text().c_str());
    return 1;
  }
  emit("listening " + std::to_string(relay.Port()));

  Server server(relay);
  std::string line;
  while (std::getline(std::cin, line)) {
    constexpr std::string_view sendCmd = "send ";
    if (line.starts_with(sendCmd)) {
      if (!server.Send(line.substr(sendCmd.size()))) {
        std::fprintf(stderr, "standin_relay: no connection to send on\n");
      }
    } else if (!line.empty()) {
      std::fprintf(stderr, "standin_relay: unknown command: %s\n", line.c_str());
    }
  }
  return 0;
}
