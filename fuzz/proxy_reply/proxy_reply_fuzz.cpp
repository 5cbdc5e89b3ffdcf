// Fuzzes the judging of proxy replies. The first byte picks the reply: 0 the answer to HTTP
// CONNECT, 1 and 2 the SOCKS5 method choice (without and with user/password offered), 3 the
// user/password reply, anything else the SOCKS5 connect reply. The rest is what the proxy sent.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/fuzz_input.hpp"
#include "relay/proxy_reply.hpp"

namespace {

using fuzz::Require;

// Feeds the reply to the parser the way the tunnel reads it: as a whole, and in pieces.
void checkConnectReply(std::string_view bytes) {
  auto whole = relay::ParseConnectReply(bytes, true);
  Require(whole.ok() ? *whole == relay::ConnectReply::Open : !whole.error().Text().empty(),
          "a reply at the end of the stream is either open or an error");
  if (whole.ok()) {
    Require(bytes.ends_with('\n'), "an open reply ends with its header");
  } else {
    Require(whole.error().Text().starts_with("proxy: "), "CONNECT errors name the proxy");
    // The reason phrase is cut, so that a proxy cannot flood the log line.
    Require(whole.error().Text().size() <= 300, "CONNECT errors are short");
  }

  // Read in pieces, the first verdict is final: the whole reply then gets the same one. Long
  // replies are cut at fewer places, to keep each run quick.
  const size_t step = bytes.size() <= 256 ? 1 : bytes.size() / 64;
  for (size_t n = 0;; n = std::min(n + step, bytes.size())) {
    const bool last = n == bytes.size();
    auto part = relay::ParseConnectReply(bytes.substr(0, n), last);
    if (part.ok() && *part == relay::ConnectReply::Incomplete) {
      Require(!last, "the end of the stream is never incomplete");
      continue;
    }
    if (last) {
      Require(part.ok() == whole.ok(), "the last piece gives the whole reply's verdict");
    } else if (part.ok()) {
      // Open on a prefix means that more bytes came after the header.
      Require(!whole.ok(), "a reply open before its end has extra data");
    } else {
      Require(!whole.ok() && whole.error().Text() == part.error().Text(),
              "an error seen early stays the same with more bytes");
    }
    break;
  }
}

// Reads the connect reply in the amounts asked for, as the tunnel does.
void checkSocksConnectReply(std::span<const uint8_t> bytes) {
  size_t taken = 0;
  for (int reads = 0;; ++reads) {
    Require(reads <= 4, "the connect reply is read in at most four steps");
    auto missing = relay::SocksConnectReplyMissing(bytes.first(taken));
    if (!missing) {
      Require(missing.error().Text().starts_with("socks5: "), "SOCKS errors name SOCKS");
      return;
    }
    if (*missing == 0) break;
    if (taken + *missing > bytes.size()) return;  // the proxy closed early
    taken += *missing;
  }
  // A complete reply: version 5, success, address of the announced type, and a port.
  Require(taken >= 4 && bytes[0] == 5 && bytes[1] == 0 && bytes[2] == 0, "a good reply head");
  size_t expected = 0;
  switch (bytes[3]) {
    case 1:
      expected = 4 + 4 + 2;
      break;
    case 4:
      expected = 4 + 16 + 2;
      break;
    case 3:
      expected = 4 + 1 + bytes[4] + 2;
      break;
    default:
      Require(false, "a known address type");
  }
  Require(taken == expected, "exactly the reply is taken, nothing after it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0]) {
    case 0:
      checkConnectReply(fuzz::AsText(rest.data(), rest.size()));
      break;
    case 1:
    case 2: {
      if (rest.size() < relay::SocksMethodReplySize) break;
      const bool offered = data[0] == 2;
      auto method = relay::ParseSocksMethodReply({rest[0], rest[1]}, offered);
      if (method.ok()) {
        Require(*method == relay::SocksMethod::None || offered, "only an offered method is taken");
      }
      break;
    }
    case 3: {
      if (rest.size() < relay::SocksAuthReplySize) break;
      auto err = relay::ParseSocksAuthReply({rest[0], rest[1]});
      Require(!err == (rest[0] == 1 && rest[1] == 0), "only version 1 status 0 authenticates");
      break;
    }
    default:
      checkSocksConnectReply(rest);
  }
  return 0;
}
