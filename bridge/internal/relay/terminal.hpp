// An attached terminal as the connection's event loop drives it: what the tmux client draws is
// read as it comes, keystrokes wait in a bounded backlog until the terminal takes them, and the
// client is reaped as soon as it ends. Nothing here ever blocks, so a client that stops reading
// its terminal (suspended, say) is isolated: it is closed once its backlog is full or it has taken
// nothing for a while, and no other terminal, message or ping notices.
//
// Everything is called on the executor given to Open, and every callback runs there.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "errs/errs.hpp"
#include "tmux/pty.hpp"

namespace relay {

class Terminal : public std::enable_shared_from_this<Terminal> {
 public:
  // Gets each chunk read, at most readSize bytes; the bytes are valid during the call only.
  // `prompt` marks the first chunk after keystrokes or a resize: the one the user waits for.
  using OutputFn = std::function<void(std::string_view, bool prompt)>;
  // Gets the reason the terminal ended, once: the read error ("read /dev/ptmx: Input/output
  // error" when the client has gone, "EOF"), or no error when it was closed (Close): nothing
  // failed then.
  using EndFn = std::function<void(const errs::Error&)>;

  struct Limits {
    std::size_t inputBacklog = 256 * 1024;         // keystrokes waiting for the terminal
    std::chrono::milliseconds inputStall{10'000};  // with input waiting, the longest it may take
                                                   // nothing
    // After output nobody waits for, while it streams (it came within twice this of the last),
    // how long more gathers before the next read; 0: none. Well within the 5 ms streaming output
    // waits to join others in the send queue.
    std::chrono::microseconds outputGather{1000};
    // For this long after keystrokes or a resize, output is read as it comes, ungathered.
    std::chrono::milliseconds promptWindow{20};
  };

  // Passes on at most this much at a time: a terminal hands over at most this much per read, and
  // each read is one chunk.
  static constexpr std::size_t readSize = 4096;

  // Takes over the attached terminal of the session `name` (the name is for log lines). Nothing
  // is read before StartReading. Fails when the terminal's descriptors cannot be watched.
  static errs::Result<std::shared_ptr<Terminal>> Open(const boost::asio::any_io_executor& ex,
                                                      std::string name,
                                                      std::unique_ptr<tmux::PTY> pty, Limits limits,
                                                      OutputFn output, EndFn end);

  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Reading: started once, then paused and resumed by flow control. A paused terminal keeps what
  // the client draws in its own buffers, and the client stops drawing once they are full.
  void StartReading();
  void PauseReading();
  void ResumeReading();

  // Queues keystrokes. Fails with "io: read/write on closed pipe" once the terminal has ended,
  // with the write's error, or, when the backlog would pass its limit, with "input backlog full"
  // after closing the terminal.
  errs::Error Input(std::string_view data);

  // Sets the window size; nothing after the end.
  errs::Error Resize(int64_t cols, int64_t rows);

  // Ends the terminal: detaches and kills the client and releases the master side at once.
  // Idempotent; the tmux session stays.
  void Close();

  bool Ended() const noexcept { return ended_; }
  pid_t ClientPid() const noexcept { return clientPid_; }
  // The client's terminal as tmux names it (/dev/pts/N).
  const std::string& TTY() const noexcept { return tty_; }

 private:
  Terminal(const boost::asio::any_io_executor& ex, std::string name, std::unique_ptr<tmux::PTY> pty,
           Limits limits, OutputFn output, EndFn end);

  void readNext();
  void readNow();
  void waitReadable();
  void readAgainSoon();
  void gather();
  bool watch();
  bool promptNow();
  void waitWritable();
  void onWritable(const boost::system::error_code& ec);
  errs::Error flushBacklog();
  void armStallTimer();
  void onStallTimer(const boost::system::error_code& ec);
  void waitForClientEnd();
  void finish(const errs::Error& err);

  std::string name_;
  std::unique_ptr<tmux::PTY> pty_;
  const pid_t clientPid_;
  const std::string tty_;
  Limits limits_;
  // Watch the PTY's descriptors, which they never close: they let go of them before the PTY does.
  boost::asio::posix::stream_descriptor master_;
  boost::asio::posix::stream_descriptor pidfd_;
  boost::asio::steady_timer stall_;
  boost::asio::steady_timer gather_;
  bool gathering_ = false;  // gather_ runs; the loop does not watch the descriptor meanwhile
  OutputFn output_;
  EndFn end_;

  std::array<char, readSize> buf_;
  bool started_ = false;
  bool paused_ = false;
  bool reading_ = false;   // a wait for readability, or a read to come, is under way
  bool writing_ = false;   // a wait for writability is under way
  bool prompted_ = false;  // keystrokes or a resize came after the last chunk passed on
  bool ended_ = false;

  std::string backlog_;  // keystrokes not yet taken, from backlogStart_ on
  std::size_t backlogStart_ = 0;
  std::chrono::steady_clock::time_point lastTaken_;
  std::chrono::steady_clock::time_point promptedAt_;  // of the last keystrokes or resize
  std::chrono::steady_clock::time_point lastOutput_;  // of the last chunk passed on
};

}  // namespace relay
