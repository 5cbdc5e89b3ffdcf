// The byte stream under the relay's HTTP and WebSocket traffic: an accepted TCP socket, with TLS
// over it when the relay serves TLS, chosen at run time so that one WebSocket stream type serves
// both (each WebSocket stream type is a long compile).
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <utility>

namespace net {

class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Socket = boost::asio::ip::tcp::socket;
  using TlsStream = boost::asio::ssl::stream<Socket&>;

  // Takes over the socket; with a TLS context the stream speaks TLS over it once the owner has
  // made the handshake through Tls().
  Stream(Socket socket, boost::asio::ssl::context* tls) : socket_(std::move(socket)) {
    if (tls != nullptr) tls_ = std::make_unique<TlsStream>(socket_, *tls);
  }

  // The TLS stream refers to socket_, so the object stays where it was made.
  Stream(const Stream&) = delete;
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

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls_) {
            tls_->async_read_some(b, std::move(handler));
          } else {
            socket_.async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (tls_) {
            tls_->async_write_some(b, std::move(handler));
          } else {
            socket_.async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

 private:
  Socket socket_;
  std::unique_ptr<TlsStream> tls_;  // null for plain TCP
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
