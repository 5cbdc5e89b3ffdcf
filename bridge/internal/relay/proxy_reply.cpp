// Proxy replies judged from received bytes: the HTTP answer to CONNECT (with Beast's parser) and
// the SOCKS5 replies of RFC 1928 and RFC 1929.
#include "relay/proxy_reply.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <string>

namespace relay {
namespace {

namespace http = boost::beast::http;

errs::Error readError(const boost::system::error_code& ec) {
  return errs::Error::Wrap("proxy: reading CONNECT reply", errs::Error::FromCode(ec, ec.message()));
}

constexpr uint8_t kMethodRejected = 0xFF;

// VER REP RSV ATYP, in front of the bound address and port.
constexpr size_t kConnectReplyHead = 4;

std::string socksReplyText(uint8_t code) {
  switch (code) {
    case 0x01:
      return "general SOCKS server failure";
    case 0x02:
      return "connection not allowed by ruleset";
    case 0x03:
      return "network unreachable";
    case 0x04:
      return "host unreachable";
    case 0x05:
      return "connection refused";
    case 0x06:
      return "TTL expired";
    case 0x07:
      return "command not supported";
    case 0x08:
      return "address type not supported";
    default:
      return "unknown reply code " + std::to_string(code);
  }
}

}  // namespace

errs::Result<ConnectReply> ParseConnectReply(std::string_view received, bool eof) {
  try {
    // The reply to CONNECT has no body, but the parser cannot know that it answers a CONNECT:
    // parse the header only, or a 200 without Content-Length would count as unfinished.
    http::response_parser<http::empty_body> parser;
    parser.skip(true);
    boost::system::error_code ec;
    size_t used = 0;
    if (!received.empty()) {
      used = parser.put(boost::asio::buffer(received.data(), received.size()), ec);
    }
    if (!parser.is_header_done()) {
      if (ec && ec != http::error::need_more) return readError(ec);
      if (!eof) return ConnectReply::Incomplete;
      // A proxy that closes before saying anything is told apart from one cut off mid-header.
      return readError(received.empty() ? http::error::end_of_stream
                                        : http::error::partial_message);
    }
    const auto& res = parser.get();
    if (res.result_int() != 200) {
      std::string reason(res.reason().substr(0, 200));
      return errs::Error::New("proxy: CONNECT failed: " + std::to_string(res.result_int()) + " " +
                              reason);
    }
    // Bytes past the header belong to the tunnelled connection and would be lost here.
    if (used != received.size()) {
      return errs::Error::New("proxy: unexpected data after the CONNECT reply");
    }
    return ConnectReply::Open;
  } catch (const std::exception& e) {
    return errs::Error::Wrap("proxy", errs::Error::New(e.what()));
  }
}

errs::Result<SocksMethod> ParseSocksMethodReply(
    const std::array<uint8_t, SocksMethodReplySize>& reply, bool offeredPassword) {
  if (reply[0] != kSocksVersion) {
    return SocksError("bad reply version " + std::to_string(reply[0]));
  }
  if (reply[1] == kMethodNone) return SocksMethod::None;
  if (reply[1] == kMethodUserPassword && offeredPassword) return SocksMethod::UserPassword;
  if (reply[1] == kMethodRejected) return SocksError("no acceptable authentication method");
  return SocksError("unexpected authentication method " + std::to_string(reply[1]));
}

errs::Error ParseSocksAuthReply(const std::array<uint8_t, SocksAuthReplySize>& reply) {
  if (reply[0] != kAuthVersion) {
    return SocksError("bad authentication reply version " + std::to_string(reply[0]));
  }
  if (reply[1] != 0) return SocksError("authentication failed");
  return {};
}

errs::Result<size_t> SocksConnectReplyMissing(std::span<const uint8_t> received) {
  if (received.size() < kConnectReplyHead) return kConnectReplyHead - received.size();
  if (received[0] != kSocksVersion) {
    return SocksError("bad reply version " + std::to_string(received[0]));
  }
  if (received[1] != 0) return SocksError(socksReplyText(received[1]));
  if (received[2] != 0) return SocksError("bad reserved byte in reply");

  size_t total = kConnectReplyHead + 2;  // the port follows the address
  switch (received[3]) {
    case kAddrIPv4:
      total += 4;
      break;
    case kAddrIPv6:
      total += 16;
      break;
    case kAddrDomain:
      // A length byte, then that many bytes of name: the length must arrive first.
      if (received.size() == kConnectReplyHead) return size_t{1};
      total += 1 + received[kConnectReplyHead];
      break;
    default:
      return SocksError("bad address type in reply " + std::to_string(received[3]));
  }
  return received.size() < total ? total - received.size() : 0;
}

}  // namespace relay
