// The attached terminals by session name, and the flow control of their reading. Everything runs
// on the connection's executor, which owns the table.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "relay/terminal.hpp"
#include "tmux/pty.hpp"

namespace relay {

class Terminals {
 public:
  // Gets each chunk a terminal draws, with the terminal's session; `prompt` as for
  // Terminal::OutputFn. The data is valid only during the call.
  using OutputFn =
      std::function<void(std::string_view session, std::string_view data, bool prompt)>;

  Terminals(boost::asio::any_io_executor ex, OutputFn output);
  ~Terminals();
  Terminals(const Terminals&) = delete;
  Terminals& operator=(const Terminals&) = delete;

  // Takes over the session's newly attached client and starts reading what it draws (once reads
  // resume, when they are paused). A terminal that ends is logged and forgotten, unless a newer
  // one took its name meanwhile.
  void Add(const std::string& name, std::unique_ptr<tmux::PTY> pty);

  bool Contains(const std::string& name) const { return table_.contains(name); }

  // Runs fn with the session's terminal, kept alive for the call (fn may end it); nothing when
  // the session has none.
  void With(const std::string& name, const std::function<void(Terminal&)>& fn);

  // Closes every terminal and empties the table; the tmux sessions live on.
  void CloseAll();

  // Every terminal, and every one added meanwhile, stops or starts reading.
  void PauseReading();
  void ResumeReading();

 private:
  boost::asio::any_io_executor ex_;
  OutputFn output_;
  std::unordered_map<std::string, std::shared_ptr<Terminal>> table_;
  bool paused_ = false;
};

}  // namespace relay
