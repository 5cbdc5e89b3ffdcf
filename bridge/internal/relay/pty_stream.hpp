// What an attached terminal draws, read on the connection's event loop: the master side is
// watched for readiness and read without blocking, so a chunk wakes only the thread that also
// encodes and sends it, and no terminal needs a thread of its own.
//
// The reading ends with "read /dev/ptmx: Input/output error" once the client and the tmux server
// have let go of the terminal, with "EOF" at end of file, or with "read /dev/ptmx: file already
// closed" by Stop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <array>
#include <functional>
#include <memory>
#include <string_view>

#include "errs/errs.hpp"
#include "tmux/shared_fd.hpp"

namespace relay {

class PtyStream : public std::enable_shared_from_this<PtyStream> {
 public:
  // Gets each chunk read, at most the buffer's size; the bytes are valid during the call only.
  using DataFn = std::function<void(std::string_view)>;
  // Gets the error that ended the reading, once.
  using EndFn = std::function<void(const errs::Error&)>;

  // Reads at most this much at a time: one read, one chunk.
  static constexpr std::size_t readSize = 4096;

  // Takes over the lease of a terminal's master side, which it holds until the reading ends,
  // and makes the terminal non-blocking (a property of the open terminal: every descriptor of it
  // is non-blocking from then on). Nothing is read before Start. The callbacks run on the
  // executor. Fails with "read /dev/ptmx: ..." when the descriptor cannot be watched.
  static errs::Result<std::shared_ptr<PtyStream>> Open(const boost::asio::any_io_executor& ex,
                                                       tmux::FdLease master, DataFn data,
                                                       EndFn end);

  ~PtyStream();
  PtyStream(const PtyStream&) = delete;
  PtyStream& operator=(const PtyStream&) = delete;

  // Starts reading; from any thread.
  void Start();

  // Ends the reading, from any thread and without waiting: end gets "read /dev/ptmx: file
  // already closed" unless the reading had ended already, and the lease ends.
  void Stop();

 private:
  PtyStream(const boost::asio::any_io_executor& ex, tmux::FdLease master, DataFn data, EndFn end);

  void readNext();
  void onRead(const boost::system::error_code& ec, std::size_t n);
  void finish(const errs::Error& err);

  boost::asio::any_io_executor ex_;
  tmux::FdLease master_;
  // Watches master_'s descriptor, which it never closes: it lets go of it before the lease ends.
  boost::asio::posix::stream_descriptor sd_;
  std::array<char, readSize> buf_;
  DataFn data_;
  EndFn end_;
  bool ended_ = false;  // on the executor only
};

}  // namespace relay
