// Judging what a proxy answers: the reply to HTTP CONNECT and the SOCKS5 replies, from bytes
// already received, with no I/O of their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "errs/errs.hpp"

namespace relay {

// SOCKS5 protocol bytes (RFC 1928 and 1929), shared by the requests and the reply parsers.
inline constexpr uint8_t kSocksVersion = 5;
inline constexpr uint8_t kAuthVersion = 1;
inline constexpr uint8_t kMethodNone = 0x00;
inline constexpr uint8_t kMethodUserPassword = 0x02;
inline constexpr uint8_t kAddrIPv4 = 0x01;
inline constexpr uint8_t kAddrDomain = 0x03;
inline constexpr uint8_t kAddrIPv6 = 0x04;

// An error of the SOCKS5 exchange: "socks5: text".
inline errs::Error SocksError(const std::string& text) {
  return errs::Error::New("socks5: " + text);
}

// The state of the reply to CONNECT after the bytes received so far.
enum class ConnectReply {
  Incomplete,  // the header has not ended yet: read more
  Open,        // 200, and nothing after the header: the tunnel is open
};

// Parses all bytes received so far from an HTTP proxy as the reply to CONNECT. eof tells that the
// proxy has closed its side after them. Fails with "proxy: reading CONNECT reply: ..." for a
// malformed or cut header, "proxy: CONNECT failed: <status> <reason>" for any status but 200, and
// "proxy: unexpected data after the CONNECT reply" when bytes follow the header.
errs::Result<ConnectReply> ParseConnectReply(std::string_view received, bool eof);

// The methods of RFC 1928 this side can use.
enum class SocksMethod { None, UserPassword };

// The size of the reply to the greeting and of the reply to the user/password sub-negotiation.
inline constexpr size_t SocksMethodReplySize = 2;
inline constexpr size_t SocksAuthReplySize = 2;

// The method the proxy chose in reply to the greeting; user/password is acceptable only when it
// was offered.
errs::Result<SocksMethod> ParseSocksMethodReply(
    const std::array<uint8_t, SocksMethodReplySize>& reply, bool offeredPassword);

// The outcome of the user/password sub-negotiation (RFC 1929).
errs::Error ParseSocksAuthReply(const std::array<uint8_t, SocksAuthReplySize>& reply);

// How many more bytes of the reply to a SOCKS5 CONNECT must be read after the bytes received so
// far: 0 once they hold the whole reply, bound address and port included. Fails as soon as the
// received bytes show a refusal or a malformed reply. The reply is read in the amounts asked for,
// so that nothing of what follows it is taken.
errs::Result<size_t> SocksConnectReplyMissing(std::span<const uint8_t> received);

}  // namespace relay
