// Fuzzes the client's address behind trusted proxies. Input lines: the trusted proxies (comma
// separated, as -trusted-proxy values; unusable ones are skipped), the peer's address (any text
// that is not one stands for 10.0.0.1), and the X-Forwarded-For value (the rest of the input).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/fuzz_input.hpp"
#include "web/client_address.hpp"

namespace {

using fuzz::Require;
namespace ip = boost::asio::ip;

// Whether the comma-separated list names this address (as the parser would read each entry).
bool lists(std::string_view list, const ip::address& a) {
  while (true) {
    const auto comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
      entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    boost::system::error_code ec;
    auto parsed = ip::make_address(std::string(entry), ec);
    if (!ec && web::Unmapped(parsed) == a) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto lines = fuzz::SplitLines(fuzz::AsText(data, size), 3);
  web::TrustedProxies trusted;
  std::string_view cidrs = lines[0];
  while (true) {
    const auto comma = cidrs.find(',');
    (void)trusted.Add(cidrs.substr(0, comma));
    if (comma == std::string_view::npos) break;
    cidrs.remove_prefix(comma + 1);
  }
  boost::system::error_code ec;
  ip::address peer = ip::make_address(std::string(lines[1]), ec);
  if (ec) peer = ip::make_address("10.0.0.1");
  const std::string_view forwarded = lines[2];

  auto client = web::ClientAddress(peer, forwarded, trusted);
  const ip::address plainPeer = web::Unmapped(peer);
  if (!trusted.Contains(peer)) {
    // Anyone but a trusted proxy is taken at their own address, whatever they send.
    Require(client && *client == plainPeer, "the header is ignored from untrusted peers");
  }
  if (client) {
    // The client is the peer or someone the header names; never a mapped IPv4 address; and a
    // trusted proxy only when nobody else was named.
    Require(*client == plainPeer || lists(forwarded, *client), "the client was named");
    Require(!(client->is_v6() && client->to_v6().is_v4_mapped()), "IPv4 comes unmapped");
    const std::string key = web::AddressKey(*client);
    Require(!key.empty(), "every client has a key");
    Require(client->is_v4() || key.ends_with("/64"), "IPv6 clients are keyed by their /64");
  } else {
    Require(trusted.Contains(peer), "only a trusted proxy's header is refused");
    Require(client.error().Text().find("X-Forwarded-For") != std::string::npos,
            "the refusal names the header");
  }
  return 0;
}
