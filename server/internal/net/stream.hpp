// The byte stream under the relay's HTTP and WebSocket traffic: an accepted TCP socket, with TLS
// over it when the relay serves TLS, chosen at run time so that one WebSocket stream type serves
// both (each WebSocket stream type is a long compile).
//
// Over plain TCP it gathers socket work: a read takes all the socket holds (up to kReadChunk)
// and serves the reads after it from that until it is used up, so that the many small messages
// a peer sends at once cost one system call, not one or two each; and between Hold and Flush,
// writes are kept and leave together in one gathered write (the WebSocket layer's own frames, and
// whole frames appended to them). Written by hand because neither Asio nor Beast buffers a stream
// that both directions use at once, nor writes several messages in one write.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "net/await.hpp"
#include "net/bursts.hpp"

namespace net {

class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Socket = boost::asio::ip::tcp::socket;
  using TlsStream = boost::asio::ssl::stream<Socket&>;

  // Takes over the socket; with a TLS context the stream speaks TLS over it once the owner has
  // made the handshake through Tls().
  Stream(Socket socket, boost::asio::ssl::context* tls)
      : socket_(std::move(socket)),
        settled_(socket_.get_executor(), std::chrono::steady_clock::time_point::max()) {
    if (tls != nullptr) tls_ = std::make_unique<TlsStream>(socket_, *tls);
  }

  // The TLS stream refers to socket_, so the object stays where it was made.
  Stream(const Stream&) = delete;
  ~Stream() { endBurst(); }
  Stream& operator=(const Stream&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  Socket& TcpSocket() noexcept { return socket_; }
  TlsStream* Tls() noexcept { return tls_.get(); }

  // Closes the socket at once; pending reads and writes end with an error.
  void Close() noexcept {
    boost::system::error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // The most read from the socket at once, and the most a run of held writes keeps before
  // further writes wait for the flush.
  static constexpr std::size_t kReadChunk = 64 * 1024;
  static constexpr std::size_t kHeldMost = 4 * 1024 * 1024;

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls_) return tls_->async_read_some(b, std::move(handler));
          if (readAt_ < readEnd_) {
            const std::size_t n = takeRead(b);
            auto ex = boost::asio::get_associated_executor(handler, socket_.get_executor());
            return boost::asio::post(ex, [h = std::move(handler), n]() mutable {
              std::move(h)(boost::system::error_code{}, n);
            });
          }
          readWhenReady(b, std::move(handler));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (!holding_ && !flushing_ && held_.empty()) {
            // Sent whole, so that a flush knows when nothing of it is left to go.
            ++passing_;
            auto done = [this, h = std::move(handler)](boost::system::error_code ec,
                                                       std::size_t n) mutable {
              if (--passing_ == 0) settled_.cancel();
              std::move(h)(ec, n);
            };
            if (tls_) return boost::asio::async_write(*tls_, b, std::move(done));
            return boost::asio::async_write(socket_, b, std::move(done));
          }
          // Kept for the flush; a write beyond the bound waits for it (a peer that sends pings
          // while it takes nothing cannot grow this without end).
          if (held_.size() >= kHeldMost) {
            waiting_.push_back(
                {std::string(boost::asio::buffer_size(b), '\0'), std::move(handler)});
            boost::asio::buffer_copy(boost::asio::buffer(waiting_.back().bytes), b);
            return;
          }
          const std::size_t n = boost::asio::buffer_size(b);
          const std::size_t at = held_.size();
          held_.resize(at + n);
          boost::asio::buffer_copy(boost::asio::buffer(held_.data() + at, n), b);
          auto ex = boost::asio::get_associated_executor(handler, socket_.get_executor());
          boost::asio::post(ex, [h = std::move(handler), n]() mutable {
            std::move(h)(boost::system::error_code{}, n);
          });
        },
        token, buffers);
  }

  // From now until Flush, writes are kept rather than sent.
  void Hold() noexcept { holding_ = true; }
  std::size_t Held() const noexcept { return held_.size(); }
  // Adds bytes to what is held, after what was written before (whole frames only).
  void Append(std::string_view a, std::string_view b) {
    held_.append(a);
    held_.append(b);
  }

  // Sends what was kept, and what is written meanwhile, in gathered writes until nothing is kept;
  // a write that went straight to the socket before the hold is finished first.
  boost::asio::awaitable<boost::system::error_code> Flush() {
    holding_ = false;
    flushing_ = true;
    while (passing_ > 0) co_await settled_.async_wait(asTuple);
    boost::system::error_code ec;
    while (!held_.empty() && !ec) {
      sending_.swap(held_);
      held_.clear();
      // The writes that waited for room go in next, and are told they are done.
      for (auto& w : waiting_) held_ += w.bytes;
      auto waited = std::move(waiting_);
      waiting_.clear();
      for (auto& w : waited) {
        const std::size_t n = w.bytes.size();
        boost::asio::post(socket_.get_executor(), [h = std::move(w.handler), n]() mutable {
          std::move(h)(boost::system::error_code{}, n);
        });
      }
      std::size_t n = 0;
      if (tls_) {
        std::tie(ec, n) =
            co_await boost::asio::async_write(*tls_, boost::asio::buffer(sending_), asTuple);
      } else {
        std::tie(ec, n) =
            co_await boost::asio::async_write(socket_, boost::asio::buffer(sending_), asTuple);
      }
    }
    flushing_ = false;
    sending_.clear();
    if (sending_.capacity() > kReadChunk) sending_.shrink_to_fit();
    if (held_.capacity() > kReadChunk) held_.shrink_to_fit();
    if (ec) {
      for (auto& w : waiting_) {
        boost::asio::post(socket_.get_executor(),
                          [h = std::move(w.handler), ec]() mutable { std::move(h)(ec, 0); });
      }
      waiting_.clear();
    }
    co_return ec;
  }

 private:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  struct Waiting {
    std::string bytes;
    Handler handler;
  };

  void endBurst() {
    if (!inBurst_) return;
    inBurst_ = false;
    Bursts::Here().Ended();
  }

  template <class MutableBuffers>
  std::size_t takeRead(const MutableBuffers& b) {
    const std::size_t n =
        boost::asio::buffer_copy(b, boost::asio::buffer(read_.get() + readAt_, readEnd_ - readAt_));
    readAt_ += n;
    return n;
  }

  // Reads what the socket holds into read_ without waiting, then hands the caller its part;
  // waits for the socket to be readable when it holds nothing.
  template <class MutableBuffers>
  void readWhenReady(const MutableBuffers& b, Handler handler) {
    if (boost::asio::buffer_size(b) == 0) {
      return boost::asio::post(socket_.get_executor(), [h = std::move(handler)]() mutable {
        std::move(h)(boost::system::error_code{}, 0);
      });
    }
    boost::system::error_code ec;
    if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
    if (!read_) read_.reset(new char[kReadChunk]);  // not zeroed: only what is read is used
    readAt_ = 0;
    readEnd_ = ec ? 0 : socket_.read_some(boost::asio::buffer(read_.get(), kReadChunk), ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      // The burst, if any, is over: the reads before this one took it all, the WebSocket
      // layer's own buffer included, which it empties before it reads again.
      endBurst();
      // Nothing there: the memory is not kept while the connection is idle.
      read_.reset();
      readEnd_ = 0;
      socket_.async_wait(Socket::wait_read, [this, b, h = std::move(handler)](
                                                boost::system::error_code waitEc) mutable {
        if (waitEc) return std::move(h)(waitEc, 0);
        readWhenReady(b, std::move(h));
      });
      return;
    }
    if (ec) endBurst();
    if (!ec && readEnd_ > 0 && !inBurst_) {
      inBurst_ = true;
      Bursts::Here().Began();
    }
    const std::size_t n = ec ? 0 : takeRead(b);
    boost::asio::post(socket_.get_executor(),
                      [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }

  Socket socket_;
  std::unique_ptr<TlsStream> tls_;  // null for plain TCP
  std::unique_ptr<char[]> read_;    // what the socket gave, from readAt_ to readEnd_ not yet taken
  std::size_t readAt_ = 0;
  std::size_t readEnd_ = 0;
  bool inBurst_ = false;  // counted among the loop's bursts while bytes are left
  bool holding_ = false;
  bool flushing_ = false;
  int passing_ = 0;                    // writes sent straight to the socket, not yet done
  boost::asio::steady_timer settled_;  // rung when the last of them is done
  std::string held_;                   // kept writes, in order
  std::string sending_;                // what the flush is writing
  std::vector<Waiting> waiting_;
};

// The WebSocket closing handshake's last step: TLS close_notify when there is TLS, then the TCP
// teardown the role calls for.
inline void teardown(boost::beast::role_type role, Stream& s, boost::system::error_code& ec) {
  if (s.Tls() != nullptr) {
    boost::beast::teardown(role, *s.Tls(), ec);
  } else {
    boost::beast::websocket::teardown(role, s.TcpSocket(), ec);
  }
}

template <class Handler>
void async_teardown(boost::beast::role_type role, Stream& s, Handler&& handler) {
  if (s.Tls() != nullptr) {
    boost::beast::async_teardown(role, *s.Tls(), std::forward<Handler>(handler));
  } else {
    boost::beast::websocket::async_teardown(role, s.TcpSocket(), std::forward<Handler>(handler));
  }
}

// Lets the WebSocket layer close the connection on a time-out.
inline void beast_close_socket(Stream& s) {
  s.Close();
}

}  // namespace net
