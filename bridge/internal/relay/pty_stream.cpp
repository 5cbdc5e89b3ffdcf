// Reading a terminal's master side on an event loop.
#include "relay/pty_stream.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <utility>

#include "errs/errno_error.hpp"

namespace relay {
namespace asio = boost::asio;

PtyStream::PtyStream(const asio::any_io_executor& ex, tmux::FdLease master, DataFn data, EndFn end)
    : ex_(ex), master_(std::move(master)), sd_(ex), data_(std::move(data)), end_(std::move(end)) {}

PtyStream::~PtyStream() {
  // The descriptor's own destructor would close a number that the lease owns. This covers a stream
  // that never reached finish, such as one whose Open failed after assign.
  if (sd_.is_open()) (void)sd_.release();
}

errs::Result<std::shared_ptr<PtyStream>> PtyStream::Open(const asio::any_io_executor& ex,
                                                         tmux::FdLease master, DataFn data,
                                                         EndFn end) {
  // Read before master is moved into the new object.
  const int fd = master.Fd();
  if (fd < 0) return errs::Error::New("read /dev/ptmx: file already closed");
  std::shared_ptr<PtyStream> s(
      new PtyStream(ex, std::move(master), std::move(data), std::move(end)));
  boost::system::error_code ec;
  s->sd_.assign(fd, ec);
  if (!ec) s->sd_.non_blocking(true, ec);
  if (ec) return errs::ErrnoError("read /dev/ptmx", ec.value());
  return s;
}

void PtyStream::Start() {
  // The handler's shared_ptr keeps the stream alive until it runs, and posting keeps ended_ on the
  // executor, so it needs no lock.
  asio::post(ex_, [self = shared_from_this()] { self->readNext(); });
}

void PtyStream::Stop() {
  asio::post(ex_, [self = shared_from_this()] {
    self->finish(errs::Error::New("read /dev/ptmx: file already closed"));
  });
}

// One read is pending at a time: onRead asks for the next only after data_ returns, so buf_ is not
// overwritten while in use.
void PtyStream::readNext() {
  if (ended_) return;
  sd_.async_read_some(asio::buffer(buf_),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                        self->onRead(ec, n);
                      });
}

void PtyStream::onRead(const boost::system::error_code& ec, std::size_t n) {
  // A read cancelled by finish, or completed just before it, still arrives here; data_ is already
  // empty then.
  if (ended_) return;
  if (ec == asio::error::eof) return finish(errs::Error::New("EOF"));
  if (ec) return finish(errs::ErrnoError("read /dev/ptmx", ec.value()));
  if (n > 0) data_(std::string_view(buf_.data(), n));
  readNext();
}

void PtyStream::finish(const errs::Error& err) {
  if (ended_) return;
  ended_ = true;
  // Cancels the read under way; the descriptor itself is the lease's to close.
  if (sd_.is_open()) (void)sd_.release();
  master_.End();
  data_ = nullptr;
  // Moved out first, so the stream no longer holds the callback or its captures while it runs.
  EndFn end = std::move(end_);
  end_ = nullptr;
  if (end) end(err);
}

}  // namespace relay
