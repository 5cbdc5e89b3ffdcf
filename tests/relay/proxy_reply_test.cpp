// Judging proxy replies from received bytes: the answer to HTTP CONNECT, fed whole and in pieces,
// and the SOCKS5 method, authentication and connect replies.
#include "relay/proxy_reply.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace relay {
namespace {

using namespace std::string_literals;

//---------------------------------------------------------------------------------------------
// HTTP CONNECT

// What a parse gave, as one string: "incomplete", "open", or the error text.
std::string verdict(const errs::Result<ConnectReply>& r) {
  // The error is looked at first, because *r may be read only when there is a value.
  if (!r) return r.error().Text();
  return *r == ConnectReply::Open ? "open" : "incomplete";
}

struct ConnectCase {
  std::string name;
  std::string received;
  // Whether the stream ended after these bytes. It decides what unfinished input means: an empty
  // string is "incomplete" without it and an error with it.
  bool eof;
  std::string want;
};

class ConnectReplyTest : public testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectReplyTest, Verdict) {
  const auto& c = GetParam();
  EXPECT_EQ(verdict(ParseConnectReply(c.received, c.eof)), c.want);
}

// Longer than the 200 characters of the reason that the error text keeps, so the ReasonCut case
// shows the cut.
const std::string kLongReason(250, 'r');

// A reply is open only once the blank line has arrived with status 200. The last row has no blank
// line either, yet must fail rather than read as incomplete: this limit stops a proxy from making
// the reader collect header bytes without end. The names become test names, so they must be unique
// and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Replies, ConnectReplyTest,
    testing::Values(
        ConnectCase{"Established", "HTTP/1.1 200 Connection established\r\n\r\n", false, "open"},
        ConnectCase{"Http10WithFields", "HTTP/1.0 200 OK\r\nProxy-Agent: p\r\n\r\n", false, "open"},
        // A length announced for a body is ignored: the reply to CONNECT never has one.
        ConnectCase{"ContentLengthIgnored", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false,
                    "open"},
        ConnectCase{"NothingYet", "", false, "incomplete"},
        ConnectCase{"HeaderNotEnded", "HTTP/1.1 200 OK\r\nVia: p\r\n", false, "incomplete"},
        ConnectCase{"ClosedAtOnce", "", true, "proxy: reading CONNECT reply: end of stream"},
        ConnectCase{"ClosedMidHeader", "HTTP/1.1 200 OK\r\n", true,
                    "proxy: reading CONNECT reply: partial message"},
        ConnectCase{"NotHttp", "garbage\r\n\r\n", false,
                    "proxy: reading CONNECT reply: bad version"},
        ConnectCase{"Refused", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false,
                    "proxy: CONNECT failed: 407 Proxy Authentication Required"},
        ConnectCase{"ReasonCut", "HTTP/1.1 403 " + kLongReason + "\r\n\r\n", false,
                    "proxy: CONNECT failed: 403 " + kLongReason.substr(0, 200)},
        ConnectCase{"DataAfterHeader", "HTTP/1.1 200 OK\r\n\r\nhello", false,
                    "proxy: unexpected data after the CONNECT reply"},
        ConnectCase{"HeaderTooLong", "HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'x'), false,
                    "proxy: reading CONNECT reply: header limit exceeded"}),
    [](const auto& info) { return info.param.name; });

// The tunnel parses everything received after each read: every proper prefix of a good reply
// must read as incomplete, however the bytes were split.
TEST(ConnectReplyPieces, IncompleteUntilTheLastByte) {
  const std::string reply = "HTTP/1.1 200 Connection established\r\nVia: 1.1 p\r\n\r\n";
  // Runs from no bytes at all to a reply that lacks just its final line feed.
  for (size_t n = 0; n < reply.size(); ++n) {
    EXPECT_EQ(verdict(ParseConnectReply(reply.substr(0, n), false)), "incomplete") << n;
  }
  EXPECT_EQ(verdict(ParseConnectReply(reply, false)), "open");
}

//---------------------------------------------------------------------------------------------
// SOCKS5 method choice and authentication

struct MethodCase {
  std::string name;
  std::array<uint8_t, SocksMethodReplySize> reply;
  // Method 2 is acceptable only if the client offered it, so the parser has to be told.
  bool offeredPassword;
  std::string want;  // "none", "password" or the error text
};

class SocksMethodTest : public testing::TestWithParam<MethodCase> {};

TEST_P(SocksMethodTest, Choice) {
  const auto& c = GetParam();
  auto method = ParseSocksMethodReply(c.reply, c.offeredPassword);
  // The error comes first because *method needs a value; a method other than None reads as
  // "password".
  std::string got = !method                        ? method.error().Text()
                    : *method == SocksMethod::None ? "none"
                                                   : "password";
  EXPECT_EQ(got, c.want);
}

// Each reply is a version byte and the chosen method. {5, 2} appears with and without the password
// offered, and only the first passes; {5, 0} passes either way. 0xFF has an error text of its own,
// unlike other unwanted methods, which are named by number.
INSTANTIATE_TEST_SUITE_P(
    Replies, SocksMethodTest,
    testing::Values(
        MethodCase{"NoAuth", {5, 0}, false, "none"},
        MethodCase{"NoAuthThoughOffered", {5, 0}, true, "none"},
        MethodCase{"Password", {5, 2}, true, "password"},
        MethodCase{
            "PasswordNotOffered", {5, 2}, false, "socks5: unexpected authentication method 2"},
        MethodCase{"Rejected", {5, 0xFF}, true, "socks5: no acceptable authentication method"},
        MethodCase{"Gssapi", {5, 1}, true, "socks5: unexpected authentication method 1"},
        MethodCase{"Socks4", {4, 0}, false, "socks5: bad reply version 4"}),
    [](const auto& info) { return info.param.name; });

// This reply carries its own version, 1 and not the 5 of the other replies: {5, 0} fails although
// its status is zero. Success is an error object that converts to false.
TEST(SocksAuthReply, OnlyVersionOneStatusZeroPasses) {
  EXPECT_FALSE(ParseSocksAuthReply({1, 0}));
  EXPECT_EQ(ParseSocksAuthReply({1, 1}).Text(), "socks5: authentication failed");
  EXPECT_EQ(ParseSocksAuthReply({5, 0}).Text(), "socks5: bad authentication reply version 5");
}

//---------------------------------------------------------------------------------------------
// SOCKS5 connect reply

struct ConnectReplyRead {
  std::string outcome;  // "done", "cut" (the bytes ran out) or the error text
  size_t taken = 0;     // how many bytes were read
};

// Reads the reply out of bytes in the amounts asked for, as the tunnel does.
ConnectReplyRead readSocksReply(const std::vector<uint8_t>& bytes) {
  size_t taken = 0;
  // The bound turns a parser that never reports 0 missing bytes into a failed case instead of an
  // endless loop.
  for (int reads = 0; reads < 10; ++reads) {
    // The parser sees only the bytes taken so far, none at first, and answers how many more to
    // read; 0 means the reply is complete.
    auto missing = SocksConnectReplyMissing(std::span(bytes).first(taken));
    if (!missing) return {missing.error().Text(), taken};
    if (*missing == 0) return {"done", taken};
    // Must come before taken grows, since first() may not reach past the end of the bytes. The
    // amount asked for is not taken in part: CutInAddress holds 6 bytes but ends with 4 taken.
    if (taken + *missing > bytes.size()) return {"cut", taken};
    taken += *missing;
  }
  return {"too many reads", taken};
}

std::vector<uint8_t> withTunnelData(std::vector<uint8_t> reply) {
  // Three bytes that follow the reply. Reading too far would raise taken above the expected count
  // instead of ending in "cut".
  reply.insert(reply.end(), {'G', 'E', 'T'});
  return reply;
}

struct SocksConnectCase {
  std::string name;
  std::vector<uint8_t> bytes;
  std::string outcome;
  // For an error, the bytes read before it was found: 4 in each such row, so a refusal is reported
  // without waiting for an address.
  size_t taken;
};

class SocksConnectReplyTest : public testing::TestWithParam<SocksConnectCase> {};

TEST_P(SocksConnectReplyTest, ReadsExactlyTheReply) {
  const auto& c = GetParam();
  auto got = readSocksReply(c.bytes);
  EXPECT_EQ(got.outcome, c.outcome);
  EXPECT_EQ(got.taken, c.taken);
}

std::vector<uint8_t> ipv6Reply() {
  std::vector<uint8_t> r{5, 0, 0, 4};
  // Sixteen address bytes of value 0x20, then two for the port, high byte first: 0x01BB is 443.
  // With the four bytes of the head the reply is 4 + 16 + 2 = 22 long.
  r.insert(r.end(), 16, 0x20);
  r.insert(r.end(), {0x01, 0xBB});
  return r;
}

// The expected counts follow from the address type, the fourth byte. Type 1 gives 4 + 4 + 2 = 10.
// Type 3 has a length byte before the name, so "abc" gives 4 + 1 + 3 + 2 = 10 and an empty name 4
// + 1 + 0 + 2 = 7. The unknown code is sent as 0x42 and reported in decimal, as 66.
INSTANTIATE_TEST_SUITE_P(
    Replies, SocksConnectReplyTest,
    testing::Values(
        // Bytes after the reply belong to the tunnel and are never taken.
        SocksConnectCase{"IPv4", withTunnelData({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38}), "done",
                         10},
        SocksConnectCase{"IPv6", withTunnelData(ipv6Reply()), "done", 22},
        SocksConnectCase{"Domain", withTunnelData({5, 0, 0, 3, 3, 'a', 'b', 'c', 0x01, 0xBB}),
                         "done", 10},
        SocksConnectCase{"EmptyDomain", withTunnelData({5, 0, 0, 3, 0, 0x01, 0xBB}), "done", 7},
        SocksConnectCase{"CutInAddress", {5, 0, 0, 1, 127, 0}, "cut", 4},
        SocksConnectCase{"CutBeforeLength", {5, 0, 0, 3}, "cut", 4},
        SocksConnectCase{
            "Refused", {5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, "socks5: connection refused", 4},
        SocksConnectCase{
            "NotAllowed", {5, 2, 0, 1}, "socks5: connection not allowed by ruleset", 4},
        SocksConnectCase{"UnknownCode", {5, 0x42, 0, 1}, "socks5: unknown reply code 66", 4},
        SocksConnectCase{"BadVersion", {4, 0, 0, 1}, "socks5: bad reply version 4", 4},
        SocksConnectCase{"BadReserved", {5, 0, 1, 1}, "socks5: bad reserved byte in reply", 4},
        SocksConnectCase{"BadAddressType", {5, 0, 0, 9}, "socks5: bad address type in reply 9", 4}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace relay
