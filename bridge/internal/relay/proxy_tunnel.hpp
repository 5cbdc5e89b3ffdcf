// Opening a tunnel through an HTTP CONNECT or SOCKS5 proxy on an already connected socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

#include "errs/errs.hpp"
#include "relay/proxy.hpp"

namespace relay {

// Asks the proxy that the socket is connected to for a tunnel to host:port; on success the socket
// carries the bytes of that connection. "http" proxies get a CONNECT request, "socks5" and
// "socks5h" alike the SOCKS5 exchange, where a host name goes to the proxy to resolve and an IP
// literal as an address (nothing is resolved here); any other scheme fails with "proxy: unknown
// scheme: ...". There is no time-out of its own: closing the socket makes a pending exchange fail.
// The proxy must outlive the call.
boost::asio::awaitable<errs::Error> OpenTunnel(boost::asio::ip::tcp::socket& socket,
                                               const ProxyURL& proxy, std::string host,
                                               uint16_t port);

}  // namespace relay
