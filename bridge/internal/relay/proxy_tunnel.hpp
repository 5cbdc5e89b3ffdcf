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
// "socks5h" the SOCKS5 exchange ("socks5" resolves host names here, "socks5h" lets the proxy do
// it); any other scheme fails with "proxy: unknown scheme: ...". There is no time-out of its own:
// closing the socket makes a pending exchange fail. The proxy must outlive the call.
boost::asio::awaitable<errs::Error> OpenTunnel(boost::asio::ip::tcp::socket& socket,
                                               const ProxyURL& proxy, std::string host,
                                               uint16_t port);

}  // namespace relay
