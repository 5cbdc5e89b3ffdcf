// A signed-in page on the relay's /ws/client: it reads every message the relay sends, counts the
// output of its views (terminal bytes, worked out from the base64's length) and their resets,
// keeps the last machine list, and sends "open" and "input". Output is decoded only for a page
// that has a handler. A binary page asks for its output in binary messages (the terminal's number,
// then the bytes). Loop thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"
#include "ws.hpp"

namespace relaybench {

class Page : public std::enable_shared_from_this<Page> {
 public:
  // Sees the decoded bytes of each output message, when it was read.
  using Handler = std::function<void(std::string_view bytes, Clock::time_point at)>;

  struct Counters {
    std::uint64_t outputMessages = 0;
    std::uint64_t outputBytes = 0;  // terminal bytes
    std::uint64_t resets = 0;
    std::uint64_t errors = 0;
  };

  struct MachineState {
    std::string id;
    bool online = false;
    std::vector<std::string> sessions;
  };

  // Most bytes waiting to be written; later messages are dropped (and counted as errors).
  static constexpr std::size_t kQueueBytes = 1024 * 1024;

  Page(boost::asio::any_io_executor executor, std::uint16_t port, std::string cookie,
       bool binary = false);

  // Upgrades with the cookie and the relay's own origin, and waits for the relay's hello;
  // reading then goes on by itself.
  boost::asio::awaitable<errs::Error> Connect();

  void Open(const std::string& machine, const std::string& session, int cols, int rows);
  // Queues the keystrokes; the moment they were queued (written at once when nothing waits).
  Clock::time_point Input(const std::string& machine, const std::string& session,
                          std::string_view bytes);
  void SetHandler(Handler handler) { handler_ = std::move(handler); }

  const Counters& Count() const { return counters_; }
  Clock::time_point LastOutput() const { return lastOutput_; }
  // The relay's last refusal ("error" message), as it sent it.
  const std::string& LastError() const { return lastError_; }
  // The named machine in the last machine list.
  std::optional<MachineState> Machine(const std::string& name) const;
  bool Ended() const { return ended_; }

  void Close();

 private:
  boost::asio::awaitable<void> read();
  boost::asio::awaitable<void> write();
  void send(std::string text);
  void take(std::string_view text, Clock::time_point at);
  void takeOutput(std::string_view base64, Clock::time_point at);
  void takeBytes(std::string_view bytes, Clock::time_point at);

  std::uint16_t port_;
  std::string cookie_;
  bool binary_;
  WebSocket ws_;
  boost::beast::flat_buffer buffer_;
  boost::asio::steady_timer wake_;  // the writer waits on it while the queue is empty
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  bool ended_ = false;
  Handler handler_;
  std::string decoded_;
  Counters counters_;
  Clock::time_point lastOutput_;
  std::string lastError_;
  std::map<std::string, MachineState> machines_;  // by name
};

}  // namespace relaybench
