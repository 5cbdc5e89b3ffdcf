// The -metrics-listen endpoint: GET /metrics in Prometheus's text format on a listener of its
// own (plain HTTP, no sign-in: bind it where only the monitoring can reach it). Anything else
// gets 404; a request must arrive within 10 s and its head fit in 8 KiB; at most 16 scrapes are
// answered at once, more are closed at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "metrics/metrics.hpp"

namespace serve {

boost::asio::awaitable<void> ServeMetrics(boost::asio::ip::tcp::acceptor& acceptor,
                                          const metrics::Registry& registry);

}  // namespace serve
