// One accepted connection until it is upgraded or closed: the TLS handshake when the relay serves
// TLS, then HTTP requests, each with a deadline and bounded in size:
//   GET  /healthz            200 "ok"
//   POST /login              {"user","password"} -> a session cookie, or 401 / 429
//   POST /logout             ends the sign-in
//   GET  /api/me             the signed-in user, or 401
//   GET  /ws/bridge?token=T  a bridge's WebSocket (401 for an unknown token, 409 while the
//                            machine is connected and may not be replaced, 429 when rate-limited)
//   GET  /ws/client          a signed-in page's WebSocket (401 without a sign-in, 403 from
//                            another origin)
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "web/services.hpp"

namespace web {

// Serves the socket on its executor until it is closed or handed to a WebSocket connection.
void ServeConnection(Services& services, boost::asio::ip::tcp::socket socket);

}  // namespace web
