#include "relay/conn.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket.hpp>

#include <array>

#include "relay/await.hpp"
#include "relay/close_text.hpp"
#include "relay/duration_text.hpp"
#include "relay/proxy_tunnel.hpp"
#include "relay/transport.hpp"

namespace relay {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// How long the bridge waits, after its close frame, for the relay to close its side.
constexpr auto closeLinger = std::chrono::milliseconds(500);

// A client's close frame: masked, with the code and a reason of at most 123 bytes.
std::string closeFrame(uint16_t code, std::string_view reason) {
  std::array<unsigned char, 4> key{};
  RAND_bytes(key.data(), key.size());  // should it fail, a zero key still makes a valid frame
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  payload += reason;
  std::string frame{static_cast<char>(0x88), static_cast<char>(0x80 | payload.size())};
  frame.append(key.begin(), key.end());
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  }
  return frame;
}

class WsConn final : public Conn {
 public:
  explicit WsConn(const asio::any_io_executor& ex) : ws_(ex) {}

  websocket::stream<Transport, false>& ws() { return ws_; }
  Transport& transport() { return ws_.next_layer(); }

  asio::awaitable<ReadResult> Read(std::string& out) override {
    buf_.clear();
    auto [ec, n] = co_await ws_.async_read(buf_, asTuple);
    if (!ec) {
      out.assign(static_cast<const char*>(buf_.data().data()), n);
      co_return ReadResult{};
    }
    int code = 0;
    std::string reason;
    if (ec == websocket::error::closed) {
      // A close frame without a status reads as 1005, as the protocol registry names it.
      code = ws_.reason().code == websocket::close_code::none ? 1005 : ws_.reason().code;
      reason.assign(ws_.reason().reason.data(), ws_.reason().reason.size());
      // The layer lets codes from 5000 up through; they fail the connection like the others.
      if (ws_.reason().code != websocket::close_code::none && !IsValidCloseCode(code)) {
        ec = websocket::error::bad_close_code;
      }
    }
    co_await sendCloseFrame(ec);
    if (ec == websocket::error::closed) {
      co_return ReadResult{errs::Error::New(CloseErrorText(code, reason)), code};
    }
    if (ec == websocket::error::message_too_big) {
      co_return ReadResult{errs::Error::New("websocket: read limit exceeded"), 0};
    }
    co_return ReadResult{errs::Error::FromCode(ec), 0};
  }

  asio::awaitable<errs::Error> WriteText(std::string_view text) override {
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text.data(), text.size()), asTuple);
    co_return ec ? errs::Error::FromCode(ec) : errs::Error();
  }

  asio::awaitable<errs::Error> WriteTexts(std::span<const std::string> texts) override {
    // While the layer is writing on its own (a pong, say), the messages wait for it in line;
    // otherwise they are framed and masked at once.
    const bool inLine = !transport().Idle();
    transport().Hold();
    error_code ec;
    if (inLine) {
      for (const auto& text : texts) {
        // Held writes complete without touching the network: these only frame and mask.
        auto [wec, n] = co_await ws_.async_write(asio::buffer(text.data(), text.size()), asTuple);
        ec = wec;
        if (ec) break;
      }
    } else {
      ec = frameHeld(texts);
    }
    auto fec = co_await transport().Flush();
    if (!ec) ec = fec;
    co_return ec ? errs::Error::FromCode(ec) : errs::Error();
  }

  bool CanWriteNow() override { return transport().Idle(); }

  bool WriteNow(std::span<const std::string> texts) override {
    transport().Hold();
    // A refusal means the connection is ending: its reader or writer reports why.
    (void)frameHeld(texts);
    return transport().SendHeldNow();
  }

  bool HasPendingWrite() override { return transport().Pending(); }

  asio::awaitable<errs::Error> FinishWrite() override {
    auto ec = co_await transport().Flush();
    co_return ec ? errs::Error::FromCode(ec) : errs::Error();
  }

  asio::awaitable<errs::Error> Ping() override {
    auto [ec] = co_await ws_.async_ping({}, asTuple);
    co_return ec ? errs::Error::FromCode(ec) : errs::Error();
  }

  void OnPong(std::function<void()> hook) override {
    onPong_ = std::move(hook);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && onPong_) onPong_();
    });
  }

  bool HasUnread() override { return transport().Unread(); }

  void CloseNetwork() override { transport().Close(); }

  // From the upgrade on, the close frame the layer writes when a read ends the connection is kept
  // back for sendCloseFrame.
  void HoldCloseFrame() {
    transport().HoldCloseFrame([this] { return !ws_.is_open(); });
  }

  // The TLS settings live as long as the stream that uses them.
  std::unique_ptr<ssl::context> tls;

 private:
  // Frames and masks the messages into the transport's held bytes at once, in order; fails only
  // when the layer is closing.
  error_code frameHeld(std::span<const std::string> texts) {
    error_code ec;
    for (const auto& text : texts) {
      ws_.write(asio::buffer(text.data(), text.size()), ec);
      if (ec) break;
    }
    return ec;
  }

  // The layer fails a malformed frame with a bare close 1002 and takes no reason for it, so the
  // transport kept its close frame back: it leaves here as it is, or in its place 1002 with a
  // short reason; one close frame either way.
  asio::awaitable<void> sendCloseFrame(const error_code& ec) {
    auto held = transport().TakeCloseFrame();
    if (!held) co_return;
    auto why = ProtocolErrorReason(ec);
    std::string frame = why.empty() ? std::move(*held) : closeFrame(1002, why);
    auto [ec2, n] = co_await asio::async_write(transport(), asio::buffer(frame), asTuple);
    if (ec2) {
      transport().Close();
    } else {
      co_await transport().Linger(closeLinger);
    }
  }

  // Compression is never offered, so the layer is built without it (and without its code).
  websocket::stream<Transport, false> ws_;
  beast::flat_buffer buf_;
  std::function<void()> onPong_;
};

// The overall dial deadline: when it passes, name resolution is cancelled and the socket closed,
// which fails whatever step is under way.
struct DialDeadline {
  explicit DialDeadline(const asio::any_io_executor& ex) : timer(ex), resolver(ex) {}
  asio::steady_timer timer;
  tcp::resolver resolver;
  bool passed = false;
};

bool isIPLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

void setSocketOptions(tcp::socket& sock) {
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  sock.set_option(asio::socket_base::keep_alive(true), ignored);
  // Keep-alive probes after 15 s of idleness, every 15 s, 9 at most.
  int idle = 15, interval = 15, count = 9;
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

std::unique_ptr<ssl::context> clientTLSContext(errs::Error& err) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  error_code ec;
  // The system's trusted roots; SSL_CERT_FILE and SSL_CERT_DIR override where they are read from.
  ctx->set_default_verify_paths(ec);
  if (ec) err = errs::Error::FromCode(ec, "tls: loading trusted roots: " + ec.message());
  ctx->set_verify_mode(ssl::verify_peer, ec);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  // Writes are encrypted into memory at once (see Transport); a renegotiation would make a write
  // wait for the relay.
  SSL_CTX_set_options(ctx->native_handle(), SSL_OP_NO_RENEGOTIATION);
  return ctx;
}

// Header order of the upgrade request as the relay sees it.
void orderUpgradeHeaders(websocket::request_type& req) {
  std::string host(req[http::field::host]);
  std::string key(req[http::field::sec_websocket_key]);
  for (auto f : {http::field::host, http::field::upgrade, http::field::connection,
                 http::field::sec_websocket_key, http::field::sec_websocket_version}) {
    req.erase(f);
  }
  req.set(http::field::host, host);
  req.set(http::field::user_agent, BOOST_BEAST_VERSION_STRING);
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::upgrade, "websocket");
}

void configure(websocket::stream<Transport, false>& ws) {
  // The connection's deadlines are the client's own, so the layer's timers stay off.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator(orderUpgradeHeaders));
  ws.auto_fragment(true);
  ws.write_buffer_bytes(maxFramePayload);
  ws.read_message_max(maxMessageSize);
  ws.text(true);
}

asio::awaitable<errs::Error> connectTCP(WsConn& conn, DialDeadline& dl, const std::string& host,
                                        uint16_t port) {
  auto flags = tcp::resolver::numeric_service;
  if (isIPLiteral(host)) flags |= tcp::resolver::numeric_host;
  auto [rec, results] =
      co_await dl.resolver.async_resolve(host, std::to_string(port), flags, asTuple);
  if (dl.passed) co_return errs::Error();
  if (rec) co_return errs::Error::FromCode(rec, "dial tcp: lookup " + host + ": " + rec.message());
  auto [cec, ep] = co_await asio::async_connect(conn.transport().socket(), results, asTuple);
  if (dl.passed) co_return errs::Error();
  if (cec) {
    co_return errs::Error::FromCode(
        cec, "dial tcp " + host + ":" + std::to_string(port) + ": " + cec.message());
  }
  setSocketOptions(conn.transport().socket());
  co_return errs::Error();
}

asio::awaitable<errs::Error> handshakeTLS(WsConn& conn, const std::string& host) {
  errs::Error err;
  conn.tls = clientTLSContext(err);
  if (err) co_return err;
  auto& tls = conn.transport().StartTLS(*conn.tls);
  SSL* s = tls.native_handle();
  // SNI carries names only; the certificate is checked against the name or the address.
  if (!isIPLiteral(host)) SSL_set_tlsext_host_name(s, host.c_str());
  SSL_set1_host(s, host.c_str());
  // Names are checked against the certificate's subjectAltName only, never its subject's CN.
  SSL_set_hostflags(s, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, asTuple);
  if (!ec) co_return errs::Error();
  long verify = SSL_get_verify_result(s);
  if (verify != X509_V_OK) {
    co_return errs::Error::FromCode(ec, std::string("tls: failed to verify certificate: ") +
                                            X509_verify_cert_error_string(verify));
  }
  co_return errs::Error::FromCode(ec, "tls: " + ec.message());
}

asio::awaitable<errs::Error> upgrade(WsConn& conn, const Endpoint& ep) {
  configure(conn.ws());
  websocket::response_type res;
  auto [ec] = co_await conn.ws().async_handshake(res, ep.hostPort, ep.target, asTuple);
  if (!ec) {
    conn.HoldCloseFrame();
    co_return errs::Error();
  }
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category() ||
      ec.category() == http::make_error_code(http::error::bad_version).category() ||
      ec == http::error::end_of_stream) {
    co_return errs::Error::FromCode(ec, "websocket: bad handshake");
  }
  co_return errs::Error::FromCode(ec);
}

asio::awaitable<errs::Error> dialSteps(WsConn& conn, DialDeadline& dl, const Endpoint& ep,
                                       const std::optional<ProxyURL>& proxy) {
  const std::string& host = proxy ? proxy->host : ep.host;
  uint16_t port = proxy ? proxy->port : ep.port;
  if (auto err = co_await connectTCP(conn, dl, host, port); err || dl.passed) co_return err;
  if (proxy) {
    auto err = co_await OpenTunnel(conn.transport().socket(), *proxy, ep.host, ep.port);
    if (err || dl.passed) co_return err;
  }
  if (ep.scheme == "wss") {
    if (auto err = co_await handshakeTLS(conn, ep.host); err || dl.passed) co_return err;
  }
  co_return co_await upgrade(conn, ep);
}

}  // namespace

asio::awaitable<errs::Result<std::shared_ptr<Conn>>> Dial(Endpoint endpoint,
                                                          std::optional<ProxyURL> proxy,
                                                          std::chrono::milliseconds timeout) {
  if (auto err = CheckDialable(endpoint)) co_return err;
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<WsConn>(ex);
  auto dl = std::make_shared<DialDeadline>(ex);
  dl->timer.expires_after(timeout);
  dl->timer.async_wait([dl, conn](error_code ec) {
    if (ec) return;
    dl->passed = true;
    dl->resolver.cancel();
    conn->CloseNetwork();
  });

  errs::Error err = co_await dialSteps(*conn, *dl, endpoint, proxy);
  dl->timer.cancel();
  if (dl->passed) {
    conn->CloseNetwork();
    co_return errs::Error::New("i/o timeout: dial took longer than " + FormatDuration(timeout));
  }
  if (err) {
    conn->CloseNetwork();
    co_return err;
  }
  co_return std::shared_ptr<Conn>(conn);
}

}  // namespace relay
