// The proxy side of dialling: an HTTP CONNECT request or a SOCKS5 exchange (RFC 1928, with the
// user/password method of RFC 1929) on a socket already connected to the proxy; the replies are
// judged by proxy_reply.
#include "relay/proxy_tunnel.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "relay/await.hpp"
#include "relay/proxy_reply.hpp"

namespace relay {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 0x3F];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t n = uint8_t(in[i]) << 16;
    if (rest == 2) n |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 0x3F];
    out += kAlphabet[(n >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(n >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

errs::Error ioError(std::string_view step, const error_code& ec) {
  return errs::Error::Wrap(step, errs::Error::FromCode(ec, ec.message()));
}

// "host:port", with brackets around an IPv6 literal.
std::string authority(const std::string& host, uint16_t port) {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

//---------------------------------------------------------------------------------------------
// HTTP CONNECT

awaitable<errs::Error> httpConnect(tcp::socket& socket, const ProxyURL& proxy,
                                   const std::string& target) {
  http::request<http::empty_body> req(http::verb::connect, target, 11);
  req.set(http::field::host, target);
  if (proxy.password) {
    std::string credentials = proxy.user.value_or("") + ":" + *proxy.password;
    req.set(http::field::proxy_authorization, "Basic " + base64(credentials));
  }
  auto [wec, written] = co_await http::async_write(socket, req, asTuple);
  if (wec) co_return ioError("proxy: sending CONNECT", wec);

  // The header is small (the parser caps it at 8 KiB), so it is parsed anew from all bytes
  // received after each read.
  std::string received;
  std::array<char, 4096> chunk{};
  for (;;) {
    auto reply = ParseConnectReply(received, false);
    if (!reply) co_return reply.error();
    if (*reply == ConnectReply::Open) co_return errs::Error();
    auto [rec, read] = co_await socket.async_read_some(asio::buffer(chunk), asTuple);
    received.append(chunk.data(), read);
    if (rec == asio::error::eof) co_return ParseConnectReply(received, true).error();
    if (rec) co_return ioError("proxy: reading CONNECT reply", rec);
  }
}

//---------------------------------------------------------------------------------------------
// SOCKS5

constexpr uint8_t kCommandConnect = 0x01;

awaitable<error_code> writeAll(tcp::socket& socket, const std::vector<uint8_t>& bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), asTuple);
  co_return ec;
}

awaitable<error_code> readExact(tcp::socket& socket, uint8_t* data, size_t size) {
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(data, size), asTuple);
  co_return ec;
}

void appendAddress(std::vector<uint8_t>& out, const asio::ip::address& addr) {
  if (addr.is_v4()) {
    out.push_back(kAddrIPv4);
    auto b = addr.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(kAddrIPv6);
    auto b = addr.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
}

// The address part of the CONNECT request, the same for socks5 and socks5h: an IP literal as an
// IPv4 or IPv6 address, anything else as a domain name for the proxy to resolve. Nothing is looked
// up on this side, so a relay that only the proxy's network can resolve is reached all the same.
errs::Error appendDestination(std::vector<uint8_t>& out, const std::string& host, uint16_t port) {
  error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    appendAddress(out, literal);
  } else {
    if (host.empty() || host.size() > 255)
      return SocksError("host name empty or longer than 255 bytes");
    out.push_back(kAddrDomain);
    out.push_back(static_cast<uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port & 0xFF));
  return errs::Error();
}

// RFC 1929 user/password sub-negotiation.
awaitable<errs::Error> socksAuthenticate(tcp::socket& socket, const ProxyURL& proxy) {
  const std::string& user = *proxy.user;
  std::string password = proxy.password.value_or("");
  if (user.empty() || user.size() > 255 || password.size() > 255) {
    co_return SocksError("user name empty, or user name or password longer than 255 bytes");
  }
  std::vector<uint8_t> msg{kAuthVersion, static_cast<uint8_t>(user.size())};
  msg.insert(msg.end(), user.begin(), user.end());
  msg.push_back(static_cast<uint8_t>(password.size()));
  msg.insert(msg.end(), password.begin(), password.end());
  if (auto ec = co_await writeAll(socket, msg)) co_return ioError("socks5: authentication", ec);

  std::array<uint8_t, SocksAuthReplySize> reply{};
  if (auto ec = co_await readExact(socket, reply.data(), reply.size())) {
    co_return ioError("socks5: authentication reply", ec);
  }
  co_return ParseSocksAuthReply(reply);
}

awaitable<errs::Error> socksNegotiateMethod(tcp::socket& socket, const ProxyURL& proxy) {
  bool offerPassword = proxy.user.has_value();
  std::vector<uint8_t> greeting{kSocksVersion, 1, kMethodNone};
  if (offerPassword) {
    greeting[1] = 2;
    greeting.push_back(kMethodUserPassword);
  }
  if (auto ec = co_await writeAll(socket, greeting)) co_return ioError("socks5: greeting", ec);

  std::array<uint8_t, SocksMethodReplySize> reply{};
  if (auto ec = co_await readExact(socket, reply.data(), reply.size())) {
    co_return ioError("socks5: greeting reply", ec);
  }
  auto method = ParseSocksMethodReply(reply, offerPassword);
  if (!method) co_return method.error();
  if (*method == SocksMethod::UserPassword) co_return co_await socksAuthenticate(socket, proxy);
  co_return errs::Error();
}

awaitable<errs::Error> socksConnect(tcp::socket& socket, const ProxyURL& proxy,
                                    const std::string& host, uint16_t port) {
  if (auto err = co_await socksNegotiateMethod(socket, proxy)) co_return err;

  std::vector<uint8_t> request{kSocksVersion, kCommandConnect, 0};
  if (auto err = appendDestination(request, host, port)) co_return err;
  if (auto ec = co_await writeAll(socket, request)) co_return ioError("socks5: connect", ec);

  // The bound address and port are read and dropped in the amounts the reply asks for, so that
  // nothing of the reply is left in front of the tunnelled bytes and nothing after it is taken.
  std::vector<uint8_t> reply;
  for (;;) {
    auto missing = SocksConnectReplyMissing(reply);
    if (!missing) co_return missing.error();
    if (*missing == 0) co_return errs::Error();
    const size_t have = reply.size();
    reply.resize(have + *missing);
    if (auto ec = co_await readExact(socket, reply.data() + have, *missing)) {
      co_return ioError("socks5: connect reply", ec);
    }
  }
}

}  // namespace

awaitable<errs::Error> OpenTunnel(tcp::socket& socket, const ProxyURL& proxy, std::string host,
                                  uint16_t port) {
  errs::Error err;
  try {
    // Such bytes would be written into the request verbatim.
    bool plainHost = std::none_of(host.begin(), host.end(),
                                  [](unsigned char c) { return c <= 0x20 || c == 0x7F; });
    if (!plainHost) {
      err = errs::Error::New("proxy: invalid host name");
    } else if (proxy.scheme == "http") {
      std::string target = authority(host, port);
      err = co_await httpConnect(socket, proxy, target);
    } else if (proxy.scheme == "socks5" || proxy.scheme == "socks5h") {
      err = co_await socksConnect(socket, proxy, host, port);
    } else {
      err = errs::Error::New("proxy: unknown scheme: " + proxy.scheme);
    }
  } catch (const std::exception& e) {
    err = errs::Error::Wrap("proxy", errs::Error::New(e.what()));
  }
  co_return err;
}

}  // namespace relay
