// One HTTP request on a fresh connection, bounded by the stream's own deadline.
#include "sign_in.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "ws.hpp"

namespace relaybench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Posts the credentials as JSON to the relay on loopback and cuts the session value out of the
// cookie header of a 200 answer. Connect, write and read run in turn under one deadline, set once
// before the first of them. Each step hands back its error as a value, which becomes a failed
// result whose text starts with "sign-in:".
constexpr std::string_view kCookie = "vellicor_session=";

}  // namespace

asio::awaitable<errs::Result<std::string>> SignIn(std::uint16_t port, std::string user,
                                                  std::string password) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(std::chrono::seconds(30));  // the password check is deliberately slow
  const asio::ip::tcp::endpoint relay(asio::ip::address_v4::loopback(), port);
  auto [connectErr] = co_await stream.async_connect(relay, asTuple);
  if (connectErr) co_return errs::Error::New("sign-in: connect: " + connectErr.message());

  boost::json::object body;
  body["user"] = user;
  body["password"] = password;
  http::request<http::string_body> req{http::verb::post, "/login", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::content_type, "application/json");
  req.body() = boost::json::serialize(body);
  // Derives Content-Length from the body, so it has to come after the body is set.
  req.prepare_payload();
  auto [writeErr, written] = co_await http::async_write(stream, req, asTuple);
  if (writeErr) co_return errs::Error::New("sign-in: " + writeErr.message());

  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  auto [readErr, read] = co_await http::async_read(stream, buffer, res, asTuple);
  if (readErr) co_return errs::Error::New("sign-in: " + readErr.message());
  if (res.result_int() != 200) {
    co_return errs::Error::New("sign-in: HTTP " + std::to_string(res.result_int()) + " " +
                               res.body());
  }
  // The view points into the response, hence the copy made on return. A missing header gives an
  // empty view, which fails the prefix test.
  std::string_view cookie = res[http::field::set_cookie];
  if (!cookie.starts_with(kCookie)) co_return errs::Error::New("sign-in: no session cookie");
  cookie.remove_prefix(kCookie.size());
  // From "vellicor_session=abc; Path=/" this leaves "abc"; with no semicolon, find returns npos
  // and the rest is kept whole.
  co_return std::string(cookie.substr(0, cookie.find(';')));
}

}  // namespace relaybench
