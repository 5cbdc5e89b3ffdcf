// Dialling the relay's WebSocket endpoints.
#include "ws.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream_base.hpp>

namespace relaybench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Connects the caller's stream over loopback and upgrades it, under one deadline set before the
// connect, with each failure returned as text naming the step that failed.
asio::awaitable<errs::Error> Dial(WebSocket& ws, const Upgrade& u) {
  auto& tcp = beast::get_lowest_layer(ws);
  tcp.expires_after(u.limit);
  const asio::ip::tcp::endpoint relay(asio::ip::address_v4::loopback(), u.port);
  auto [connectErr] = co_await tcp.async_connect(relay, asTuple);
  if (connectErr) co_return errs::Error::New("connect: " + connectErr.message());
  boost::system::error_code ignored;
  tcp.socket().set_option(asio::ip::tcp::no_delay(true), ignored);

  // Set before the handshake so that they apply to it: with Beast's own time-outs off, the
  // deadline on the TCP stream is what limits the upgrade.
  websocket::stream_base::timeout none{};
  none.handshake_timeout = websocket::stream_base::none();
  none.idle_timeout = websocket::stream_base::none();
  none.keep_alive_pings = false;
  ws.set_option(none);
  ws.set_option(
      websocket::stream_base::decorator([headers = u.headers](websocket::request_type& req) {
        for (const auto& [name, value] : headers) req.set(name, value);
      }));
  ws.read_message_max(u.readLimit);
  ws.text(true);
  websocket::response_type res;
  const std::string host = "127.0.0.1:" + std::to_string(u.port);
  auto [upgradeErr] = co_await ws.async_handshake(res, host, u.target, asTuple);
  // Lifted on success and failure alike; left in place, the deadline would later cut off reads and
  // writes on the open stream.
  tcp.expires_never();
  // Here an HTTP answer did arrive, so res holds its status.
  if (upgradeErr == websocket::error::upgrade_declined) {
    co_return errs::Error::New("HTTP " + std::to_string(res.result_int()));
  }
  if (upgradeErr) co_return errs::Error::New("upgrade: " + upgradeErr.message());
  co_return errs::Error();
}

}  // namespace relaybench
