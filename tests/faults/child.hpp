// A program run as a child by a fault test: its standard input is a pipe the test writes to, its
// standard output and error are read on threads of their own line by line, each line stamped
// with the time it arrived, so a test can both wait for a line and tell when it came.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace faults {

using Clock = std::chrono::steady_clock;

struct Line {
  std::string text;  // without the line feed
  Clock::time_point at;
};

enum class Stream { Out, Err };

class Child {
 public:
  // Starts argv[0] (a path) with exactly env as its environment. On failure Pid() is -1 and
  // StartError() says why.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  // Kills the child with SIGKILL if it still runs, reaps it and stops reading.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  const std::string& StartError() const { return startError_; }

  // Writes text to the child's standard input; false once that failed or was closed.
  bool Write(std::string_view text);
  void CloseStdin();

  // Waits until the stream has a line, at index from or later, that contains text; returns its
  // index, or nothing after the time-out.
  std::optional<std::size_t> WaitLine(Stream s, std::string_view text, std::size_t from,
                                      std::chrono::milliseconds timeout);
  // The same with any test on the line.
  std::optional<std::size_t> WaitLineIf(Stream s, const std::function<bool(const Line&)>& match,
                                        std::size_t from, std::chrono::milliseconds timeout);

  std::vector<Line> Lines(Stream s) const;
  std::size_t LineCount(Stream s) const;
  // Everything read so far from the stream, lines joined with line feeds.
  std::string Text(Stream s) const;

  // Sends the signal to the child (only to it, by its pid); false once it was reaped.
  bool Signal(int sig);
  // Waits for the child to end and reaps it; its wait status, or nothing after the time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Whether the child still runs (not yet ended and reaped).
  bool Running();

 private:
  struct Reader;
  void read(Reader& r);
  void stopReaders();
  Reader& reader(Stream s) const;

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  int inFd_ = -1;
  std::string startError_;
  std::unique_ptr<Reader> out_;
  std::unique_ptr<Reader> err_;
};

}  // namespace faults
