// A byte stream that is either a plain TCP socket or TLS over one, chosen at run time, so that a
// single WebSocket stream type serves both (every WebSocket stream type costs a long compile).
// Reads can be held back on request, which lets a test stop a peer from reading its socket.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace standin {

class Transport {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Socket = boost::asio::ip::tcp::socket;
  using TlsStream = boost::asio::ssl::stream<Socket&>;

  // Takes over the socket; with a TLS context the stream speaks TLS over it (the handshake is the
  // owner's job, through Tls()).
  Transport(Socket socket, boost::asio::ssl::context* tls)
      : socket_(std::move(socket)),
        gate_(socket_.get_executor(), std::chrono::steady_clock::time_point::max()) {
    if (tls != nullptr) tls_ = std::make_unique<TlsStream>(socket_, *tls);
  }

  // The TLS stream refers to socket_, so the object stays where it was made.
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }

  Socket& TcpSocket() noexcept { return socket_; }
  TlsStream* Tls() noexcept { return tls_.get(); }

  // While stalled, reads wait without touching the socket, so nothing more is read and the
  // peer's data piles up in the socket buffers.
  void Stall(bool on) {
    stalled_ = on;
    if (!on) gate_.cancel();
  }

  // Closes the socket at once (no TLS close_notify, no WebSocket close); pending reads and writes
  // end with an error. With reset, the peer gets a TCP reset instead of an orderly end.
  void Close(bool reset = false) {
    boost::system::error_code ignored;
    if (reset && socket_.is_open()) {
      socket_.set_option(Socket::linger(true, 0), ignored);
    }
    socket_.close(ignored);
    Stall(false);
  }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& b) { StartRead(b, std::move(handler)); },
        token, buffers);
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          if (tls_) {
            tls_->async_write_some(b, std::move(handler));
          } else {
            socket_.async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

 private:
  template <class MutableBufferSequence, class Handler>
  void StartRead(const MutableBufferSequence& buffers, Handler handler) {
    if (stalled_) {
      // The gate timer never expires; Stall(false) and Close() cancel it to let the read go on.
      gate_.async_wait([this, buffers, h = std::move(handler)](boost::system::error_code) mutable {
        StartRead(buffers, std::move(h));
      });
      return;
    }
    auto done = [this, h = std::move(handler)](boost::system::error_code ec,
                                               std::size_t n) mutable {
      FinishRead(std::move(h), ec, n);
    };
    if (tls_) {
      tls_->async_read_some(buffers, std::move(done));
    } else {
      socket_.async_read_some(buffers, std::move(done));
    }
  }

  // A read that was already under way when the stall began keeps its result to itself until the
  // stall ends, so the reader above sees nothing new meanwhile.
  template <class Handler>
  void FinishRead(Handler handler, boost::system::error_code ec, std::size_t n) {
    if (stalled_) {
      gate_.async_wait([this, h = std::move(handler), ec, n](boost::system::error_code) mutable {
        FinishRead(std::move(h), ec, n);
      });
      return;
    }
    handler(ec, n);
  }

  Socket socket_;
  std::unique_ptr<TlsStream> tls_;  // null for plain TCP
  boost::asio::steady_timer gate_;  // where stalled reads wait
  bool stalled_ = false;            // reads are held back
};

// WebSocket closing handshake, last step: TLS close_notify when there is TLS, then the TCP
// teardown the role calls for.
inline void teardown(boost::beast::role_type role, Transport& t, boost::system::error_code& ec) {
  if (t.Tls() != nullptr) {
    boost::beast::teardown(role, *t.Tls(), ec);  // Beast puts the TLS overloads here
  } else {
    boost::beast::websocket::teardown(role, t.TcpSocket(), ec);
  }
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, Transport& t, TeardownHandler&& handler) {
  if (t.Tls() != nullptr) {
    boost::beast::async_teardown(role, *t.Tls(), std::forward<TeardownHandler>(handler));
  } else {
    boost::beast::websocket::async_teardown(role, t.TcpSocket(),
                                            std::forward<TeardownHandler>(handler));
  }
}

// Lets Beast close the connection on a time-out or a failed close.
inline void beast_close_socket(Transport& t) {
  t.Close();
}

}  // namespace standin
