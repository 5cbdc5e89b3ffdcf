#include "serve/metrics_http.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <memory>

#include "net/await.hpp"

namespace serve {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr auto kRequestLimit = std::chrono::seconds(10);
constexpr std::size_t kMaxHead = 8 * 1024;
constexpr std::size_t kMaxScrapes = 16;

asio::awaitable<void> answer(asio::ip::tcp::socket socket, const metrics::Registry& registry,
                             std::shared_ptr<std::size_t> open) {
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(kRequestLimit);
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kMaxHead);
  auto [readErr, readBytes] = co_await http::async_read(stream, buffer, parser, net::asTuple);
  (void)readBytes;
  if (!readErr) {
    const auto& req = parser.get();
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(false);
    res.set(http::field::server, "vellicor-relay");
    if (req.target() == "/metrics" &&
        (req.method() == http::verb::get || req.method() == http::verb::head)) {
      res.result(http::status::ok);
      res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
      res.body() = registry.Text();
    } else {
      res.result(http::status::not_found);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "not found\n";
    }
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();
    auto [writeErr, written] = co_await http::async_write(stream, res, net::asTuple);
    (void)writeErr;
    (void)written;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  --*open;
}

}  // namespace

asio::awaitable<void> ServeMetrics(asio::ip::tcp::acceptor& acceptor,
                                   const metrics::Registry& registry) {
  auto open = std::make_shared<std::size_t>(0);
  for (;;) {
    auto [err, socket] = co_await acceptor.async_accept(net::asTuple);
    if (err == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (err) continue;
    if (*open >= kMaxScrapes) continue;  // the socket closes as it goes
    ++*open;
    asio::co_spawn(acceptor.get_executor(), answer(std::move(socket), registry, open),
                   asio::detached);
  }
}

}  // namespace serve
