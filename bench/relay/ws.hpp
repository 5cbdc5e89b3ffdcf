// The WebSocket the fake bridges and pages speak to the relay with (one stream type for all of
// them, so Beast's WebSocket is compiled once), and dialling it on 127.0.0.1.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "errs/errs.hpp"

namespace relaybench {

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using Clock = std::chrono::steady_clock;

// Every operation's error comes back as a value.
inline constexpr auto asTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

struct Upgrade {
  std::uint16_t port = 0;
  std::string target;  // "/ws/bridge?token=..." or "/ws/client"
  std::vector<std::pair<std::string, std::string>> headers;  // Cookie, Origin
  std::size_t readLimit = 64 * 1024 * 1024;
  std::chrono::seconds limit{15};  // for connecting and the upgrade together
};

// Connects to 127.0.0.1:port and upgrades. On failure the text says where it failed; a refused
// upgrade says "HTTP " and the relay's status. Beast's own time-outs stay off afterwards: a
// stream answers pings while a read is outstanding and never ends by itself.
boost::asio::awaitable<errs::Error> Dial(WebSocket& ws, const Upgrade& upgrade);

}  // namespace relaybench
