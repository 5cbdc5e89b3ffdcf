// One send of what a socket takes without waiting, for the layers that send gathered bytes from
// the event loop.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>

namespace relay {

// Puts the socket in non-blocking mode, so that the loop is never blocked, and sends once; a
// full socket is no error, it took nothing. Returns how many bytes it took.
inline std::size_t SendNow(boost::asio::ip::tcp::socket& sock, boost::asio::const_buffer b,
                           boost::system::error_code& ec) {
  ec = {};
  if (!sock.non_blocking()) sock.non_blocking(true, ec);
  if (ec) return 0;
  const std::size_t n = sock.write_some(b, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec = {};
  return ec ? 0 : n;
}

}  // namespace relay
