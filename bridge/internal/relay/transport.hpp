// The byte stream under the WebSocket: a TCP socket, optionally wrapped in TLS, chosen at run
// time so that the WebSocket layer is compiled for one stream type only. Writes can be gathered
// in memory and sent together, so that several frames cost one system call; under TLS their
// records are encrypted at once and leave together too.
// The close frame the WebSocket layer writes when a connection ends can be kept back, so that the
// connection decides what close frame to send in its place.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "relay/append_buffers.hpp"
#include "relay/await.hpp"
#include "relay/send_now.hpp"
#include "relay/tls_wire.hpp"

namespace relay {

class Transport {
 public:
  using executor_type = boost::asio::any_io_executor;

  explicit Transport(executor_type ex) : sock_(std::move(ex)) {}
  Transport(Transport&&) = delete;

  executor_type get_executor() noexcept { return sock_.get_executor(); }
  boost::asio::ip::tcp::socket& socket() noexcept { return sock_; }

  // Wraps the connected socket in TLS; every later read and write goes through it.
  boost::asio::ssl::stream<TlsWire&>& StartTLS(boost::asio::ssl::context& ctx) {
    wire_.emplace(sock_);
    tls_.emplace(*wire_, ctx);
    return *tls_;
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls_) {
            tls_->async_read_some(b, std::move(handler));
          } else {
            sock_.async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (closeFrame_ != CloseFrame::taken && closing_ && closing_()) {
            // While the WebSocket layer is closing, its only write is its close frame.
            std::size_t n = AppendBuffers(heldClose_, b);
            closeFrame_ = CloseFrame::held;
            boost::asio::post(
                sock_.get_executor(),
                boost::asio::append(std::move(handler), boost::system::error_code{}, n));
          } else if (holding_ || flushing_ || pending_) {
            // Gathered for the flush; a write made while a flush runs (a pong, say) is sent
            // by that flush, after what it is sending, so bytes never interleave.
            std::size_t n = AppendBuffers(held_, b);
            if (flushing_) {
              // Completed only once it is sent: the WebSocket layer then reads nothing more
              // (and answers no more pings) until then, so a flood of pings while the network
              // is stuck cannot pile up pongs here.
              waiting_.emplace_back(std::move(handler), n);
              return;
            }
            boost::asio::post(
                sock_.get_executor(),
                boost::asio::append(std::move(handler), boost::system::error_code{}, n));
          } else {
            // Counted while under way, so that the owner never starts a held write of its own
            // (see Idle) that would be sent while this one is only partly on the network.
            // The count is shared with the completion, which may run after the transport has
            // gone (cancelled when its socket closed).
            ++*directWrites_;
            auto done = [count = directWrites_, h = std::move(handler)](
                            boost::system::error_code ec, std::size_t n) mutable {
              --*count;
              std::move(h)(ec, n);
            };
            if (tls_) {
              tls_->async_write_some(b, std::move(done));
            } else {
              sock_.async_write_some(b, std::move(done));
            }
          }
        },
        token, buffers);
  }

  // Synchronous writes are only ever held: between Hold and Flush they are kept in memory and
  // complete at once, and otherwise they fail. The WebSocket layer frames and masks a message
  // this way without a trip through the event loop. Reads are never synchronous.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    if (!holding_) {
      ec = boost::asio::error::operation_not_supported;
      return 0;
    }
    ec = {};
    return AppendBuffers(held_, buffers);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers&, boost::system::error_code& ec) {
    ec = boost::asio::error::operation_not_supported;
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    read_some(buffers, ec);
    throw boost::system::system_error(ec);
  }

  // True when nothing is on its way to the network (a write of the WebSocket layer's own, such as
  // a pong, or bytes a Flush still has to send): then a held write can be started.
  // Under TLS that includes the TLS layer's own writes (a reply to the relay's key update, say).
  bool Idle() const noexcept {
    return *directWrites_ == 0 && !flushing_ && !pending_ && !(wire_ && wire_->Busy());
  }

  // Sends what is held without waiting: true when the network took all of it. Otherwise the rest
  // (encrypted, under TLS) waits, ahead of whatever is written meanwhile, for Flush; so does a
  // write error, which Flush then reports.
  bool SendHeldNow() {
    holding_ = false;
    if (held_.empty()) return true;
    if (tls_) {
      sealError_ = seal(boost::asio::buffer(held_));
      held_.clear();
      if (!sealError_ && wire_->SendNow()) return true;
    } else {
      boost::system::error_code ec;
      held_.erase(0, SendNow(sock_, boost::asio::buffer(held_), ec));
      if (held_.empty()) return true;
    }
    pending_ = true;
    return false;
  }

  // Whether held bytes wait for a Flush.
  bool Pending() const noexcept { return pending_; }

  // Whether bytes from the peer wait in the socket, not read yet.
  bool Unread() noexcept {
    boost::system::error_code ec;
    return sock_.available(ec) > 0 && !ec;
  }

  // From now on, the close frame written while closing() is true is kept instead of sent, and
  // the connection is left open for its owner, who takes the frame with TakeCloseFrame, sends a
  // close frame and closes.
  void HoldCloseFrame(std::function<bool()> closing) { closing_ = std::move(closing); }

  // The close frame kept back, if one was; later close frames are sent as they come.
  std::optional<std::string> TakeCloseFrame() {
    bool held = closeFrame_ == CloseFrame::held;
    closeFrame_ = CloseFrame::taken;
    if (!held) return std::nullopt;
    return std::move(heldClose_);
  }

  // True while a close frame is kept back: its owner still has to close the connection.
  bool CloseFrameHeld() const noexcept { return closeFrame_ == CloseFrame::held; }

  // From now until Flush, writes are kept in memory and complete at once.
  void Hold() noexcept { holding_ = true; }

  // Sends everything held, and whatever is written while it is being sent, then writes go
  // straight to the network again.
  boost::asio::awaitable<boost::system::error_code> Flush() {
    holding_ = false;
    pending_ = false;
    flushing_ = true;
    boost::system::error_code ec = std::exchange(sealError_, {});
    if (!ec && wire_ && wire_->Busy()) ec = co_await drainWire();  // what SendHeldNow left
    while (!held_.empty() && !ec) {
      sending_.swap(held_);
      held_.clear();
      ec = co_await writeAll(boost::asio::buffer(sending_));
      sending_.clear();
    }
    held_.clear();
    flushing_ = false;
    for (auto& [handler, n] : waiting_) {
      boost::asio::post(sock_.get_executor(),
                        boost::asio::append(std::move(handler), ec, ec ? 0 : n));
    }
    waiting_.clear();
    co_return ec;
  }

  // Ends the connection gently once a close frame is sent: a FIN after what was written, then
  // what the peer still sends is read and dropped until it closes too or `limit` passes, then
  // the socket closes. Closing with data unread would reset the connection, and a reset can make
  // the peer's kernel drop the close frame before the peer has read it.
  boost::asio::awaitable<void> Linger(std::chrono::milliseconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::system::error_code ignored;
    sock_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    boost::asio::steady_timer timer(sock_.get_executor(), limit);
    co_await (drain() || timer.async_wait(asTuple));
    Close();
  }

  // Closes the network connection; pending operations fail with operation_aborted.
  void Close() noexcept {
    boost::system::error_code ignored;
    sock_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
  }

 private:
  // Reads and drops bytes until the peer closes or the read fails.
  boost::asio::awaitable<void> drain() {
    std::array<char, 4096> scratch;
    for (;;) {
      auto [ec, n] = co_await sock_.async_read_some(boost::asio::buffer(scratch), asTuple);
      if (ec) co_return;
    }
  }

  boost::asio::awaitable<boost::system::error_code> writeAll(boost::asio::const_buffer b) {
    if (tls_) {
      if (auto ec = seal(b)) co_return ec;
      co_return co_await drainWire();
    }
    // Tried at once first: what the socket takes whole is sent without a trip through the event
    // loop, which is most writes.
    boost::system::error_code ec;
    b += SendNow(sock_, b, ec);
    if (ec || b.size() == 0) co_return ec;
    auto [aec, n] = co_await boost::asio::async_write(sock_, b, asTuple);
    co_return aec;
  }

  // Encrypts at once, into the wire's gathered bytes. Never waits: the TLS layer writes into
  // memory, and renegotiation, the one thing that could make a write read, is switched off.
  boost::system::error_code seal(boost::asio::const_buffer b) {
    boost::system::error_code ec;
    boost::asio::write(*tls_, b, ec);
    return ec;
  }

  boost::asio::awaitable<boost::system::error_code> drainWire() {
    auto [ec, n] = co_await wire_->async_drain(asTuple);
    co_return ec;
  }

  boost::asio::ip::tcp::socket sock_;
  std::optional<TlsWire> wire_;  // under TLS: what the TLS layer writes to
  std::optional<boost::asio::ssl::stream<TlsWire&>> tls_;
  boost::system::error_code sealError_;  // an encryption failure, for Flush to report
  enum class CloseFrame { none, held, taken };
  std::function<bool()> closing_;  // set by HoldCloseFrame
  CloseFrame closeFrame_ = CloseFrame::none;
  std::string heldClose_;  // the close frame kept back
  bool holding_ = false;   // between Hold and Flush
  bool flushing_ = false;  // a Flush is sending
  // Writes sent straight to the network, not yet complete.
  std::shared_ptr<int> directWrites_ = std::make_shared<int>(0);
  bool pending_ = false;  // SendHeldNow left bytes for Flush
  std::string held_;      // written, not yet sent
  std::string sending_;   // being sent by Flush
  // Writes made during a Flush, completed when it ends.
  std::vector<
      std::pair<boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>,
                std::size_t>>
      waiting_;
};

// The WebSocket layer ends a connection through these (found by argument-dependent lookup).
// The connection is simply closed: nothing more is owed to a peer that is being dropped. When the
// close frame was kept back, the owner who sends one closes the connection after it.
inline void teardown(boost::beast::role_type, Transport& t, boost::system::error_code& ec) {
  if (!t.CloseFrameHeld()) t.Close();
  ec = {};
}

template <class Handler>
void async_teardown(boost::beast::role_type, Transport& t, Handler&& handler) {
  if (!t.CloseFrameHeld()) t.Close();
  boost::asio::post(t.get_executor(), [h = std::forward<Handler>(handler)]() mutable {
    std::move(h)(boost::system::error_code{});
  });
}

inline void beast_close_socket(Transport& t) {
  t.Close();
}

}  // namespace relay
