// The relay's accept loop: every connection goes to ServeConnection, up to the relay's limit of
// open connections; beyond it, new ones are closed at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "web/services.hpp"

namespace web {

// Accepts until the acceptor is closed.
boost::asio::awaitable<void> Listen(Services& services, boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace web
