// The stand-in's test client: Beast's WebSocket client over the same switchable transport.
#include "support/standin/selftest_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <optional>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "support/standin/transport.hpp"

namespace standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Millis = std::chrono::milliseconds;

namespace {

// The outcome of one asynchronous step; shared with its handler, which may outlive the wait.
struct Step {
  // Set together with ec by the handler; ec says nothing until done is true.
  bool done = false;
  error_code ec;
};

errs::Error FromBoost(const error_code& ec, const std::string& what) {
  return errs::Error::FromCode(ec, what + ": " + ec.message());
}

}  // namespace

// Everything runs on the caller's thread, and only while one of the client's calls drives ioc. The
// order of the members matters: ws is destroyed before the TLS context and the loop it was built
// on.
struct TestClient::Impl {
  asio::io_context ioc{1};
  std::optional<asio::ssl::context> tls;
  std::optional<websocket::stream<Transport>> ws;
  // Filled by the handshake even when the server declines the upgrade, which is how UpgradeStatus
  // can report a 404.
  websocket::response_type response;
  beast::flat_buffer buffer;
  std::shared_ptr<Step> read;  // the read under way, kept across time-outs
  std::size_t pongs = 0;
  std::string lastPong;

  // Runs the loop until step is done or the time is up; false on time-out.
  bool RunUntil(const std::shared_ptr<Step>& step, Millis timeout) {
    // Fixed once, so that unrelated handlers run along the way, such as those of a pending read,
    // do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A loop that ran out of work stays stopped, and without the restart it would return at once
    // without running anything.
    ioc.restart();
    while (!step->done) {
      // Zero means that the deadline passed or that no work is left; either way step can no longer
      // finish in this call.
      if (ioc.run_one_until(deadline) == 0) break;
    }
    return step->done;
  }

  errs::Error Wait(const std::shared_ptr<Step>& step, Millis timeout, const std::string& what) {
    // A time-out does not cancel the operation. Its handler may still run in a later call, which
    // is why it holds its own reference to the step.
    if (!RunUntil(step, timeout)) return errs::Error::New(what + ": timed out");
    if (step->ec) return FromBoost(step->ec, what);
    return {};
  }

  errs::Error MakeTls(const Options& o) {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    error_code ec;
    ctx.set_verify_mode(asio::ssl::verify_peer);
    if (!o.caFile.empty()) ctx.load_verify_file(o.caFile, ec);
    if (ec) return FromBoost(ec, "loading " + o.caFile);
    if (o.allowTls11) {
      // Newer OpenSSL releases refuse TLS 1.1 above security level 0, so lowering the minimum
      // version alone would not be enough.
      SSL_CTX_set_security_level(ctx.native_handle(), 0);
      SSL_CTX_set_cipher_list(ctx.native_handle(), "DEFAULT:@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_1_VERSION);
    } else {
      SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    }
    tls.emplace(std::move(ctx));
    return {};
  }
};

TestClient::TestClient() : impl_(std::make_unique<Impl>()) {}

TestClient::~TestClient() {
  CloseSocket();
  // Let the aborted operations finish before the stream goes.
  impl_->ioc.restart();
  // Runs the handlers that are ready without waiting for further events.
  impl_->ioc.poll();
}

errs::Error TestClient::Connect(std::uint16_t port, const Options& o, Millis timeout) {
  Impl& m = *impl_;
  if (o.tls) {
    if (auto err = m.MakeTls(o)) return err;
  }
  m.ws.emplace(tcp::socket(m.ioc), o.tls ? &*m.tls : nullptr);
  Transport& t = m.ws->next_layer();
  if (o.receiveBuffer != 0 || o.maxSegment != 0) {
    // Set before connecting, so that the window and segment the peer sees are small from the
    // start.
    error_code ec;
    t.TcpSocket().open(tcp::v4(), ec);
    if (!ec && o.receiveBuffer != 0)
      t.TcpSocket().set_option(tcp::socket::receive_buffer_size(o.receiveBuffer), ec);
    if (ec) return FromBoost(ec, "receive buffer");
    if (o.maxSegment != 0) {
      t.TcpSocket().set_option(
          asio::detail::socket_option::integer<IPPROTO_TCP, TCP_MAXSEG>(o.maxSegment), ec);
      if (ec) return FromBoost(ec, "segment size");
    }
  }

  auto step = std::make_shared<Step>();
  t.TcpSocket().async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                              [step](error_code ec) {
                                *step = Step{true, ec};
                              });
  if (auto err = m.Wait(step, timeout, "connect")) return err;

  if (o.tls) {
    SSL* ssl = t.Tls()->native_handle();
    // The Host header may carry a port; the certificate names only the host.
    std::string name = o.host.substr(
        0, o.host.rfind(':') == std::string::npos || o.host.find(':') != o.host.rfind(':')
               ? std::string::npos
               : o.host.rfind(':'));
    SSL_set1_host(ssl, name.c_str());
    error_code ignored;
    asio::ip::make_address(name, ignored);
    if (ignored) SSL_set_tlsext_host_name(ssl, name.c_str());
    step = std::make_shared<Step>();
    t.Tls()->async_handshake(asio::ssl::stream_base::client, [step](error_code ec) {
      *step = Step{true, ec};
    });
    if (auto err = m.Wait(step, timeout, "TLS handshake")) return err;
  }

  m.ws->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
  m.ws->auto_fragment(true);
  m.ws->write_buffer_bytes(4096);
  if (o.readLimit != 0) m.ws->read_message_max(o.readLimit);
  m.ws->control_callback([&m](websocket::frame_type kind, beast::string_view payload) {
    if (kind != websocket::frame_type::pong) return;
    ++m.pongs;
    m.lastPong.assign(payload.data(), payload.size());
  });
  m.ws->set_option(websocket::stream_base::decorator([headers = o.headers](auto& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  step = std::make_shared<Step>();
  m.ws->async_handshake(m.response, o.host, o.target, [step](error_code ec) {
    *step = Step{true, ec};
  });
  return m.Wait(step, timeout, "upgrade");
}

unsigned TestClient::UpgradeStatus() const {
  return impl_->response.result_int();
}

long TestClient::VerifyResult() const {
  // X509_V_OK is also the result without TLS, so it does not prove that a certificate was checked.
  if (!impl_->ws || impl_->ws->next_layer().Tls() == nullptr) return X509_V_OK;
  return SSL_get_verify_result(impl_->ws->next_layer().Tls()->native_handle());
}

errs::Error TestClient::Write(std::string_view data, bool binary, Millis timeout) {
  Impl& m = *impl_;
  // The setting sticks to the stream, so it is made anew for each message.
  m.ws->binary(binary);
  auto step = std::make_shared<Step>();
  // Beast does not copy the data, and the write may go on after a time-out, so the handler keeps
  // this copy alive.
  auto copy = std::make_shared<std::string>(data);
  m.ws->async_write(asio::buffer(*copy), [step, copy](error_code ec, std::size_t) {
    *step = Step{true, ec};
  });
  return m.Wait(step, timeout, "write");
}

errs::Result<std::string> TestClient::Read(Millis timeout) {
  Impl& m = *impl_;
  // Beast allows one read at a time. A read that timed out stays under way and the next call takes
  // it up, so a message arriving in between is not lost.
  if (!m.read) {
    m.read = std::make_shared<Step>();
    m.ws->async_read(m.buffer, [step = m.read](error_code ec, std::size_t) {
      *step = Step{true, ec};
    });
  }
  if (!m.RunUntil(m.read, timeout)) return errs::Error::New("timed out");
  const auto step = std::exchange(m.read, nullptr);
  if (step->ec) return FromBoost(step->ec, "read");
  std::string text = beast::buffers_to_string(m.buffer.data());
  // Reads append to the buffer; without this the next message would come back with this one in
  // front.
  m.buffer.consume(m.buffer.size());
  return text;
}

bool TestClient::LastBinary() const {
  return impl_->ws->got_binary();
}

errs::Error TestClient::Ping(std::string_view payload, Millis timeout) {
  Impl& m = *impl_;
  websocket::ping_data data;
  // The payload can hold at most 125 bytes, the limit for control frames.
  data.assign(payload.data(), payload.size());
  auto step = std::make_shared<Step>();
  m.ws->async_ping(data, [step](error_code ec) { *step = Step{true, ec}; });
  return m.Wait(step, timeout, "ping");
}

std::size_t TestClient::Pongs() const {
  return impl_->pongs;
}
std::string TestClient::LastPongPayload() const {
  return impl_->lastPong;
}
std::uint16_t TestClient::CloseCode() const {
  // Also 0 when the connection ended without a close frame.
  return impl_->ws ? impl_->ws->reason().code : 0;
}

std::string TestClient::CloseReason() const {
  if (!impl_->ws) return {};
  const auto& r = impl_->ws->reason().reason;
  return std::string(r.data(), r.size());
}

std::uint16_t TestClient::LocalPort() const {
  if (!impl_->ws) return 0;
  error_code ec;
  auto at = impl_->ws->next_layer().TcpSocket().local_endpoint(ec);
  return ec ? 0 : at.port();
}

void TestClient::CloseSocket() {
  // Acts below the WebSocket layer, so the peer gets no close frame. The destructor calls this
  // again after a test already has.
  if (impl_->ws) impl_->ws->next_layer().Close();
}

}  // namespace standin
