#include "web/client_address.hpp"

namespace web {
namespace asio = boost::asio;

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

errs::Error TrustedProxies::Add(std::string_view cidr) {
  const std::string text(cidr);
  const bool hasPrefix = text.find('/') != std::string::npos;
  boost::system::error_code ec;
  if (text.find(':') != std::string::npos) {
    auto net = asio::ip::make_network_v6(hasPrefix ? text : text + "/128", ec);
    if (!ec) {
      v6_.push_back(net.canonical());
      return {};
    }
  } else {
    auto net = asio::ip::make_network_v4(hasPrefix ? text : text + "/32", ec);
    if (!ec) {
      v4_.push_back(net.canonical());
      return {};
    }
  }
  return errs::Error::New("-trusted-proxy: \"" + text +
                          "\" is not an IP address or ADDRESS/PREFIX (IPv4 or IPv6)");
}

bool TrustedProxies::Contains(const asio::ip::address& a) const {
  const asio::ip::address plain = Unmapped(a);
  if (plain.is_v4()) {
    for (const auto& net : v4_) {
      if (asio::ip::network_v4(plain.to_v4(), net.prefix_length()).canonical() == net) return true;
    }
    return false;
  }
  asio::ip::address_v6 v6 = plain.to_v6();
  v6.scope_id(0);
  for (const auto& net : v6_) {
    if (asio::ip::network_v6(v6, net.prefix_length()).canonical() == net) return true;
  }
  return false;
}

asio::ip::address Unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

errs::Result<asio::ip::address> ClientAddress(const asio::ip::address& peer,
                                              std::string_view forwardedFor,
                                              const TrustedProxies& trusted) {
  asio::ip::address client = Unmapped(peer);
  if (trusted.Empty() || !trusted.Contains(client) || trimmed(forwardedFor).empty()) {
    return client;
  }
  std::vector<asio::ip::address> hops;
  while (true) {
    const auto comma = forwardedFor.find(',');
    const std::string entry(trimmed(forwardedFor.substr(0, comma)));
    if (hops.size() == kMaxForwardedHops) {
      return errs::Error::New("X-Forwarded-For lists more than " +
                              std::to_string(kMaxForwardedHops) + " addresses");
    }
    boost::system::error_code ec;
    auto a = asio::ip::make_address(entry, ec);
    if (ec) return errs::Error::New("X-Forwarded-For holds an entry that is not an IP address");
    hops.push_back(Unmapped(a));
    if (comma == std::string_view::npos) break;
    forwardedFor.remove_prefix(comma + 1);
  }
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    if (!trusted.Contains(*it)) return *it;
  }
  return hops.front();
}

std::string AddressKey(const asio::ip::address& a) {
  const asio::ip::address plain = Unmapped(a);
  if (plain.is_v4()) return plain.to_string();
  asio::ip::address_v6 v6 = plain.to_v6();
  v6.scope_id(0);
  return asio::ip::network_v6(v6, 64).canonical().to_string();
}

}  // namespace web
