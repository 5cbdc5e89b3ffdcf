/*
 * Accepts sockets one after another and either hands each to its own connection or closes it. The
 * open-connection count is only read here, before each handover. Failed accepts pause the loop,
 * and closing the acceptor ends it.
 */
#include "web/listener.hpp"

#include <boost/asio/steady_timer.hpp>

#include "logging/logging.hpp"
#include "net/await.hpp"
#include "web/http_conn.hpp"

namespace web {

boost::asio::awaitable<void> Listen(Services& services, boost::asio::ip::tcp::acceptor& acceptor) {
  auto lastFullLog = std::chrono::steady_clock::time_point{};
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(net::asTuple);
    // Checked before other errors, so that a closed acceptor ends the loop instead of being
    // retried.
    if (ec == boost::asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or memory, most likely: wait a moment rather than spin.
      logging::Log("Accept failed: " + ec.message());
      boost::asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(net::asTuple);
      continue;
    }
    if (*services.connections >= services.maxConnections) {
      auto now = std::chrono::steady_clock::now();
      // A flood of refusals logs at most one line in ten seconds.
      if (now - lastFullLog > std::chrono::seconds(10)) {
        lastFullLog = now;
        logging::Log("Refusing connections: " + std::to_string(services.maxConnections) +
                     " are open");
      }
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    // Not awaited, so the loop goes straight back to accepting.
    ServeConnection(services, std::move(socket));
  }
}

}  // namespace web
